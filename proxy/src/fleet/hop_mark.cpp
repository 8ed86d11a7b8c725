#include "fleet/hop_mark.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace inflight::proxy::fleet {
namespace {

constexpr std::string_view kTimeField = "; t=";
constexpr std::string_view kMacField = "; mac=";
constexpr std::size_t kMacHexSize = 64;  // SHA-256, in hex
constexpr std::size_t kMinSecret = 16;
constexpr std::size_t kMaxSecret = 4096;

std::int64_t unix_seconds(HopMark::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

HopMark::HopMark(std::string secret) : secret_(std::move(secret)) {
}

HopMark::~HopMark() {
    // What a later allocation could be handed is not the secret.
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::string HopMark::mac(std::string_view sender, std::string_view time, std::string_view method,
                         std::string_view target) const {
    // Newlines separate the parts: none can hold one (a member name, digits, a token, a target),
    // so no two requests sign the same bytes.
    std::string data = "inflight-peer\n";
    data.append(sender).append("\n").append(time).append("\n");
    data.append(method).append(" ").append(target);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
              &size))
        throw std::runtime_error("HMAC-SHA256 failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

std::string HopMark::make(std::string_view sender, std::string_view method, std::string_view target,
                          Clock::time_point now) const {
    if (!signs()) return std::string(sender);
    const std::string time = std::to_string(unix_seconds(now));
    std::string out(sender);
    out.append(kTimeField).append(time).append(kMacField);
    out += mac(sender, time, method, target);
    return out;
}

std::optional<std::string_view> HopMark::check(std::string_view value, std::string_view method,
                                               std::string_view target,
                                               Clock::time_point now) const {
    const auto end_of_sender = value.find(';');
    const std::string_view sender = value.substr(0, end_of_sender);
    if (sender.empty() || sender.find(' ') != std::string_view::npos) return std::nullopt;
    if (!signs()) return sender;

    // Exactly what `make` writes: SENDER; t=DIGITS; mac=HEX.
    std::string_view rest = value.substr(sender.size());
    if (!rest.starts_with(kTimeField)) return std::nullopt;
    rest.remove_prefix(kTimeField.size());
    const auto end_of_time = rest.find(';');
    const std::string_view time = rest.substr(0, end_of_time);
    rest.remove_prefix(time.size());
    if (!rest.starts_with(kMacField)) return std::nullopt;
    const std::string_view given = rest.substr(kMacField.size());
    if (given.size() != kMacHexSize || !is_lower_hex(given)) return std::nullopt;

    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), seconds);
    if (ec != std::errc{} || end != time.data() + time.size() || time.empty() || time[0] == '-')
        return std::nullopt;
    const std::int64_t skew = unix_seconds(now) - seconds;
    if (skew > kMarkSkew.count() || skew < -kMarkSkew.count()) return std::nullopt;

    const std::string expected = mac(sender, time, method, target);
    if (CRYPTO_memcmp(expected.data(), given.data(), kMacHexSize) != 0) return std::nullopt;
    return sender;
}

std::string read_secret_file(const std::string& path) {
    auto refuse = [&path](const std::string& why) {
        return std::runtime_error("fleet secret file " + path + ": " + why);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw refuse(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Judged on the file opened, not on the name, which could change in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
    // Others may neither read nor write it, nor its group write it; its group may read it only
    // when root owns it (as a secret volume of a cluster scheduler, shared with the service's
    // group, is).
    const bool group_read = (st.st_mode & S_IRGRP) != 0 && st.st_uid != 0;
    if ((st.st_mode & (S_IRWXO | S_IWGRP | S_IXGRP)) != 0 || group_read) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw refuse(std::string("mode ") + mode +
                     " lets others than its owner read or change it; make it its owner's "
                     "alone: chmod 600 " +
                     path);
    }
    std::string secret(kMaxSecret + 2, '\0');
    std::size_t size = 0;
    while (size < secret.size()) {
        const ssize_t n = ::read(fd, secret.data() + size, secret.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            OPENSSL_cleanse(secret.data(), secret.size());
            throw refuse(std::strerror(errno));
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    // A file written by `echo` or an editor ends with a line end that is no part of the secret.
    while (size > 0 && (secret[size - 1] == '\n' || secret[size - 1] == '\r')) --size;
    if (size < kMinSecret || size > kMaxSecret) {
        OPENSSL_cleanse(secret.data(), secret.size());
        throw refuse("a secret is " + std::to_string(kMinSecret) + " to " +
                     std::to_string(kMaxSecret) +
                     " bytes (try: (umask 077; openssl rand -hex 32 > " + path + "))");
    }
    std::string out(secret.data(), size);
    OPENSSL_cleanse(secret.data(), secret.size());
    return out;
}

}  // namespace inflight::proxy::fleet
