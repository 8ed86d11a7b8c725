#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// The fields of `/proc/self/stat` the process metrics use (proc(5)), in clock ticks and pages.
struct ProcStat {
    std::uint64_t user_ticks = 0;    // utime, field 14
    std::uint64_t system_ticks = 0;  // stime, field 15
    std::uint64_t start_ticks = 0;   // starttime, field 22: after boot
    std::uint64_t rss_pages = 0;     // rss, field 24
};

/// Reads `/proc/PID/stat`; the command name (field 2) may hold spaces and parentheses, so the
/// fields are counted from the last `)`. Nothing when the text is not of that form.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

/// The `btime` line of `/proc/stat`: the boot time, in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

/// The soft limit of the `Max open files` line of `/proc/self/limits`; nothing when it says
/// `unlimited` or is missing.
std::optional<std::uint64_t> parse_max_open_files(std::string_view limits);

/// The standard `process_*` metrics, read from /proc at each call, in the Prometheus text
/// format: CPU seconds, resident memory, open and most file descriptors, start time. A file
/// that cannot be read leaves its samples out.
std::string process_metrics();

}  // namespace inflight::proxy
