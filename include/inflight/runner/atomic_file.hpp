#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace inflight::runner {

/// Says why `path` could not be written, without touching it: creates and removes a temporary
/// file beside it. Lets a run refuse an unusable path before it starts rather than after.
std::optional<std::string> check_writable(const std::string& path);

/// Writes `contents` to `path` atomically: into a new temporary file in the same folder, then
/// renamed over `path`, so a reader sees the old file or the whole new one, never a part. Returns
/// a one-line reason on failure, after removing the temporary file.
std::optional<std::string> write_file_atomically(const std::string& path,
                                                 std::string_view contents);

}  // namespace inflight::runner
