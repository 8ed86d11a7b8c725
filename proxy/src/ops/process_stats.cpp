/*
 * Turns text from /proc into a page of process metrics. Small helpers split text into words, find
 * a line by its prefix and read whole numbers; the parsers build on them and take text rather than
 * paths, while process_metrics reads the files and hands their text over. Failure travels as an
 * empty optional: a family's HELP and TYPE lines are written regardless, and only its sample is
 * left out.
 */
#include "ops/process_stats.hpp"

#include "ops/prometheus_page.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace inflight::proxy {
namespace {

// The whole of `s` must be digits. from_chars stops at the first character it cannot use, so
// `12kB` fails the check on `end`; an empty word, a minus sign and a value past 64 bits set `ec`.
std::optional<std::uint64_t> whole_number(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The words of `s`, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view s) {
    // The words are views into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
        // Neither inner loop steps over a newline, so without this break the outer loop would
        // never end. It also means that only the first line's words are returned.
        if (i < s.size() && s[i] == '\n') break;
    }
    return out;
}

// The line of `text` that starts with `prefix`, without it.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line may have no newline: find then gives npos, min makes that the end of the
        // text, and `at` moves past it to end the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Reads until the stream ends rather than asking for a size first, since files under /proc
    // commonly report a size of 0.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Field 3 (the state) is the first after the name; field N is at N - 3.
    const auto fields = words(text.substr(close + 1));
    // Field 24 sits at index 21, so 22 words are the fewest that make the indexes below valid.
    if (fields.size() < 22) return std::nullopt;
    const auto utime = whole_number(fields[14 - 3]);
    const auto stime = whole_number(fields[15 - 3]);
    const auto start = whole_number(fields[22 - 3]);
    const auto rss = whole_number(fields[24 - 3]);
    if (!utime || !stime || !start || !rss) return std::nullopt;
    return ProcStat{*utime, *stime, *start, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    const auto rest = line_after(proc_stat, "btime ");
    if (!rest) return std::nullopt;
    const auto fields = words(*rest);
    // Exactly one word may follow the prefix: `btime 1700000000` gives 1700000000, and a second
    // word makes the line unusable.
    return fields.size() == 1 ? whole_number(fields[0]) : std::nullopt;
}

std::optional<std::uint64_t> parse_max_open_files(std::string_view limits) {
    const auto rest = line_after(limits, "Max open files ");
    if (!rest) return std::nullopt;
    // The columns are padded with spaces, which the split drops: `Max open files   1024   4096
    // files` leaves 1024, 4096 and files, the soft limit first.
    const auto fields = words(*rest);
    return fields.empty() ? std::nullopt : whole_number(fields[0]);
}

std::string process_metrics() {
    PrometheusPage page("process_");
    // sysconf gives -1 when it has no answer; the `> 0` tests below keep that out of the
    // arithmetic.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto stat_text = read_text("/proc/self/stat");
    const auto stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt;

    page.family("cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    // With 250 user and 50 system ticks at 100 ticks a second, the sample is 3.
    if (stat && ticks > 0)
        page.sample("cpu_seconds_total", "",
                    number_text(static_cast<double>(stat->user_ticks + stat->system_ticks) /
                                static_cast<double>(ticks)));

    page.family("resident_memory_bytes", "gauge", "Resident memory size, in bytes.");
    if (stat && page_size > 0)
        page.sample("resident_memory_bytes", "",
                    stat->rss_pages * static_cast<std::uint64_t>(page_size));

    page.family("open_fds", "gauge", "Open file descriptors.");
    std::error_code ec;
    std::uint64_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++open;
    // An error part way also ends the loop, so `ec` is what tells a full count from a broken one.
    if (!ec) page.sample("open_fds", "", open);

    page.family("max_fds", "gauge", "The most file descriptors the process may open.");
    if (const auto limits = read_text("/proc/self/limits"))
        if (const auto max = parse_max_open_files(*limits)) page.sample("max_fds", "", *max);

    page.family("start_time_seconds", "gauge",
                "Start time of the process since the Unix epoch, in seconds.");
    const auto boot_text = read_text("/proc/stat");
    const auto boot = boot_text ? parse_boot_time(*boot_text) : std::nullopt;
    // Start ticks count from boot, so the boot time is added: 1700000000 and 12345 ticks at 100 a
    // second give 1700000123.45.
    if (stat && boot && ticks > 0)
        page.sample(
            "start_time_seconds", "",
            number_text(static_cast<double>(*boot) +
                        static_cast<double>(stat->start_ticks) / static_cast<double>(ticks)));
    return page.take();
}

}  // namespace inflight::proxy
