#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// Reads the `cpu.max` of one cgroup v2 group, named by its path below the hierarchy's root
/// ("/" for the root, "/a/b" for a group); nothing when the group has none.
using CpuMaxReader = std::function<std::optional<std::string>(const std::string& group)>;

/// The whole CPUs that the cgroup v2 `cpu.max` quotas let the process use, from the text of
/// `/proc/self/cgroup`: the tightest quota of its group and every group above it, rounded up
/// (a quota of 1.5 CPUs keeps two threads busy). Nothing when no group sets one ("max"), when the
/// process is not in a cgroup v2 group, or when the texts cannot be read.
std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         const CpuMaxReader& read_cpu_max);

/// The server's threads when `--threads` is not given: one per CPU of the affinity mask
/// (`affinity`, at least one), fewer when a quota allows fewer.
unsigned default_threads(unsigned affinity, std::optional<unsigned> quota) noexcept;

/// `default_threads` for this process: its affinity mask (sched_getaffinity) and the quotas of
/// its cgroup under /sys/fs/cgroup.
unsigned default_threads();

}  // namespace inflight::proxy
