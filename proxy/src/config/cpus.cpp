/*
 * Works out how many threads to run from two limits the kernel sets: the CPUs the process may be
 * scheduled on and the CPU time its cgroup v2 groups grant. The text parsing and the walk up the
 * groups take their input as arguments, and only the last function touches the system, passing a
 * file reader in. A missing or unreadable quota means no limit, not an error.
 */
#include "config/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace inflight::proxy {

namespace {

// "QUOTA PERIOD" in microseconds, or "max PERIOD": the CPUs the quota allows, rounded up.
std::optional<unsigned> quota_cpus(std::string_view cpu_max) {
    // The kernel ends the file with a newline, which would make the period fail the whole-text
    // test in `parse`.
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' '))
        cpu_max.remove_suffix(1);
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = cpu_max.substr(0, space);
    const std::string_view period_text = cpu_max.substr(space + 1);
    if (quota_text == "max") return std::nullopt;
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    auto parse = [](std::string_view text, std::uint64_t& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    if (!parse(quota_text, quota) || !parse(period_text, period) || quota == 0 || period == 0)
        return std::nullopt;
    // "150000 100000" gives 249999 / 100000 = 2, and half a period gives 1, so a parsed quota
    // yields at least one CPU.
    const std::uint64_t cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         const CpuMaxReader& read_cpu_max) {
    // The cgroup v2 line is "0::/path"; v1 lines name their controllers between the colons.
    std::optional<std::string> group;
    while (!proc_self_cgroup.empty()) {
        const auto end = proc_self_cgroup.find('\n');
        const std::string_view line = proc_self_cgroup.substr(0, end);
        proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
                                                                     : end + 1);
        if (line.starts_with("0::/")) group = std::string(line.substr(3));
    }
    if (!group) return std::nullopt;
    std::optional<unsigned> limit;
    // From "/a/b" the walk reads "/a/b", "/a", then "/" and stops. A group with no quota leaves
    // `limit` as it is and the walk goes on, since a parent's quota binds its children too.
    for (std::string at = *group;;) {
        if (auto text = read_cpu_max(at)) {
            if (auto cpus = quota_cpus(*text)) limit = std::min(limit.value_or(*cpus), *cpus);
        }
        if (at == "/") break;
        const auto slash = at.find_last_of('/');
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    return limit;
}

unsigned default_threads(unsigned affinity, std::optional<unsigned> quota) noexcept {
    // The floor of 1 also keeps the clamp's bounds in order. With 8 CPUs a quota of 2 gives 2 and
    // a quota of 16 gives 8.
    const unsigned cpus = std::max(1u, affinity);
    return quota ? std::clamp(*quota, 1u, cpus) : cpus;
}

unsigned default_threads() {
    unsigned affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The fallback may report 0 when the count is unknown; the call at the end raises that to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        affinity = static_cast<unsigned>(CPU_COUNT(&set));
    else
        affinity = std::thread::hardware_concurrency();
    auto read = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto cgroup = read("/proc/self/cgroup");
    const std::optional<unsigned> quota =
        cgroup ? cgroup_cpu_limit(*cgroup,
                                  [&read](const std::string& group) {
                                      const std::string dir = group == "/" ? std::string() : group;
                                      return read("/sys/fs/cgroup" + dir + "/cpu.max");
                                  })
               : std::nullopt;
    return default_threads(affinity, quota);
}

}  // namespace inflight::proxy
