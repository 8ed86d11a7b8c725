#include "http/http_date.hpp"

#include <array>

namespace inflight::proxy {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

// Reads the fixed-width pieces of a date from the front of `s`.
struct Reader {
    std::string_view s;
    bool ok = true;

    int digits(std::size_t n) {
        int v = 0;
        if (s.size() < n) return ok = false, 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return ok = false, 0;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    void literal(std::string_view l) {
        if (!s.starts_with(l))
            ok = false;
        else
            s.remove_prefix(l.size());
    }
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i)
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        return ok = false, 0;
    }
    // hour ":" minute ":" second
    std::chrono::seconds time_of_day() {
        const int h = digits(2);
        literal(":");
        const int m = digits(2);
        literal(":");
        const int sec = digits(2);
        // 60 is a leap second, which the date form allows.
        if (h > 23 || m > 59 || sec > 60) ok = false;
        return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
    }
};

std::optional<std::chrono::sys_seconds> make(int year, int month, int day,
                                             std::chrono::seconds time) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month + 1)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return sys_seconds(sys_days(date)) + time;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    Reader r{text};
    std::optional<std::chrono::sys_seconds> result;
    if (text.size() > 3 && text[3] == ',') {
        // IMF-fixdate: day-name "," SP day SP month SP year SP time SP "GMT"
        r.name(kDays);
        r.literal(", ");
        const int day = r.digits(2);
        r.literal(" ");
        const int month = r.name(kMonths);
        r.literal(" ");
        const int year = r.digits(4);
        r.literal(" ");
        const auto time = r.time_of_day();
        r.literal(" GMT");
        if (r.ok && r.s.empty()) result = make(year, month, day, time);
    } else if (text.size() > 3 && text[3] == ' ') {
        // asctime: day-name SP month SP ( 2DIGIT / ( SP DIGIT ) ) SP time SP year
        r.name(kDays);
        r.literal(" ");
        const int month = r.name(kMonths);
        r.literal(" ");
        if (r.s.starts_with(' ')) r.s.remove_prefix(1);  // a one-digit day is padded with a space
        const int day = r.s.size() > 1 && r.s[1] == ' ' ? r.digits(1) : r.digits(2);
        r.literal(" ");
        const auto time = r.time_of_day();
        r.literal(" ");
        const int year = r.digits(4);
        if (r.ok && r.s.empty()) result = make(year, month, day, time);
    } else {
        // RFC 850: day-name-l "," SP day "-" month "-" 2DIGIT SP time SP "GMT"
        r.name(kLongDays);
        r.literal(", ");
        const int day = r.digits(2);
        r.literal("-");
        const int month = r.name(kMonths);
        r.literal("-");
        const int yy = r.digits(2);
        r.literal(" ");
        const auto time = r.time_of_day();
        r.literal(" GMT");
        // Two-digit years: the RFC reads one more than 50 years ahead as the past century; with
        // no clock here, 70 and above are 19xx, the rest 20xx.
        if (r.ok && r.s.empty()) result = make(yy >= 70 ? 1900 + yy : 2000 + yy, month, day, time);
    }
    return result;
}

std::string format_http_date(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{when - day};
    auto two = [](unsigned v) { return std::string{char('0' + v / 10 % 10), char('0' + v % 10)}; };
    const int y = static_cast<int>(date.year());
    std::string out(kDays[weekday{day}.iso_encoding() - 1]);
    out += ", " + two(static_cast<unsigned>(date.day())) + " ";
    out += kMonths[static_cast<unsigned>(date.month()) - 1];
    out += " " + two(static_cast<unsigned>(y / 100)) + two(static_cast<unsigned>(y % 100)) + " ";
    out += two(static_cast<unsigned>(time.hours().count())) + ":" +
           two(static_cast<unsigned>(time.minutes().count())) + ":" +
           two(static_cast<unsigned>(time.seconds().count())) + " GMT";
    return out;
}

}  // namespace inflight::proxy
