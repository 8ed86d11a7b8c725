/*
 * Checks how a thread count follows from a cgroup v2 CPU quota and the number of CPUs the affinity
 * mask allows. cgroup_cpu_limit gets the text of /proc/self/cgroup and a callback that yields a
 * group's cpu.max, so the tables below replace the machine's own settings. Its optional result has
 * the form default_threads takes as its second argument.
 */
#include "config/cpus.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace inflight::proxy {
namespace {

TEST(Cpus, QuotaAlongTheCgroupPath) {
    struct Case {
        const char* cgroup;                      // /proc/self/cgroup
        std::map<std::string, std::string> max;  // cpu.max by group
        std::optional<unsigned> limit;
        const char* what;
    };
    // cpu.max holds a quota and a period: 150000 / 100000 is 1.5 and rounds up to 2, 5000 / 100000
    // is 0.05 and becomes 1. The v1-only case gives "/" a quota on purpose, so falling back to the
    // root would show up as 1.
    const Case cases[] = {
        {"0::/\n", {{"/", "max 100000\n"}}, std::nullopt, "no quota at the root"},
        {"0::/box\n", {{"/box", "200000 100000\n"}}, 2u, "two whole CPUs"},
        {"0::/box\n", {{"/box", "150000 100000\n"}}, 2u, "1.5 CPUs round up"},
        {"0::/box\n", {{"/box", "5000 100000\n"}}, 1u, "a twentieth is one thread"},
        {"0::/a/b\n",
         {{"/a/b", "max 100000"}, {"/a", "300000 100000"}},
         3u,
         "a parent's quota bounds its children"},
        {"0::/a/b\n",
         {{"/a/b", "100000 100000"}, {"/a", "400000 100000"}},
         1u,
         "the tightest quota on the path wins"},
        {"0::/a/b\n", {}, std::nullopt, "no cpu.max anywhere (the controller is off)"},
        {"12:cpu,cpuacct:/docker/x\n1:name=systemd:/docker/x\n",
         {{"/", "100000 100000"}},
         std::nullopt,
         "cgroup v1 only: no v2 group to read"},
        {"1:name=systemd:/x\n0::/box\n",
         {{"/box", "400000 100000"}},
         4u,
         "the v2 line among v1 lines"},
        {"0::/box\n", {{"/box", "garbage"}}, std::nullopt, "an unreadable cpu.max"},
        {"0::/box\n", {{"/box", "0 100000"}}, std::nullopt, "a zero quota is no quota"},
        {"", {}, std::nullopt, "an empty /proc/self/cgroup"},
    };
    for (const auto& c : cases) {
        std::string read_log;
        // A group absent from the map reads as one without a cpu.max.
        auto read = [&](const std::string& group) -> std::optional<std::string> {
            read_log += group + ";";
            auto it = c.max.find(group);
            if (it == c.max.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(cgroup_cpu_limit(c.cgroup, read), c.limit)
            << c.what << " (read " << read_log << ")";
    }
}

// The smaller of mask and quota, but at least 1.
TEST(Cpus, DefaultThreadsFollowAffinityAndQuota) {
    EXPECT_EQ(default_threads(3, std::nullopt), 3u);
    EXPECT_EQ(default_threads(15, 2u), 2u);
    EXPECT_EQ(default_threads(2, 8u), 2u) << "a quota never adds CPUs the mask does not allow";
    EXPECT_EQ(default_threads(0, std::nullopt), 1u) << "never no thread";
    EXPECT_EQ(default_threads(4, 0u), 1u);
}

}  // namespace
}  // namespace inflight::proxy
