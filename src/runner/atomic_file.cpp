#include "inflight/runner/atomic_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

namespace inflight::runner {

namespace {

namespace fs = std::filesystem;

// A name not yet taken in the folder, hard to guess, for the temporary file.
std::string random_suffix() {
    std::uint64_t value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        value ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception&) {
        // No entropy source: the clock alone still differs between attempts.
    }
    char digits[17] = {};
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

struct TemporaryFile {
    std::FILE* file = nullptr;
    fs::path path;
};

std::string cannot_write(const std::string& path, const std::string& reason) {
    return "cannot write '" + path + "': " + reason;
}

// Creates a new, empty file next to `target`, or says why it cannot.
std::variant<TemporaryFile, std::string> create_temporary_beside(const std::string& target) {
    const fs::path path(target);
    std::error_code error;
    if (!path.has_filename() || fs::is_directory(path, error)) {
        return cannot_write(target, "it names a folder, not a file");
    }
    // Same folder as the target, so that the rename never crosses file systems.
    TemporaryFile temporary;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary.path = path;
        temporary.path.replace_filename("." + path.filename().string() + ".tmp-" + random_suffix());
        // "x": fail rather than reuse a file that someone else created under the same name.
        temporary.file = std::fopen(temporary.path.c_str(), "wx");
        if (temporary.file != nullptr) return temporary;
        if (errno != EEXIST) return cannot_write(target, std::strerror(errno));
    }
    return cannot_write(target, "no free name for a temporary file beside it");
}

}  // namespace

std::optional<std::string> check_writable(const std::string& path) {
    auto created = create_temporary_beside(path);
    if (auto* reason = std::get_if<std::string>(&created)) return std::move(*reason);
    auto& temporary = std::get<TemporaryFile>(created);
    std::fclose(temporary.file);
    std::error_code ignored;
    fs::remove(temporary.path, ignored);
    return std::nullopt;
}

std::optional<std::string> write_file_atomically(const std::string& path,
                                                 std::string_view contents) {
    auto created = create_temporary_beside(path);
    if (auto* reason = std::get_if<std::string>(&created)) return std::move(*reason);
    auto& temporary = std::get<TemporaryFile>(created);

    errno = 0;
    const bool written =
        std::fwrite(contents.data(), 1, contents.size(), temporary.file) == contents.size();
    const bool flushed = std::fflush(temporary.file) == 0;
    const int write_error = errno;
    const bool closed = std::fclose(temporary.file) == 0;
    std::error_code error;
    if (written && flushed && closed) {
        fs::rename(temporary.path, path, error);
        if (!error) return std::nullopt;
    } else {
        error = std::error_code(write_error != 0 ? write_error : EIO, std::generic_category());
    }
    std::error_code ignored;
    fs::remove(temporary.path, ignored);
    return cannot_write(path, error.message());
}

}  // namespace inflight::runner
