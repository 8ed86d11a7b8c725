// Tasks on inflight's runtime without the map: coroutines that await one another, some finishing
// at once and some after a timer, spawned tasks joined for their values, and an exception carried
// from a task to its awaiter. Exits with status 0 exactly when every value came back right.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace {

using namespace inflight;
using namespace std::chrono_literals;

// Finishes without suspending.
runtime::Task<std::string> shout(std::string word) {
    co_return word + "!";
}

// Finishes after a timer.
runtime::Task<std::string> later(std::string word) {
    co_await runtime::sleep(1ms);
    co_return word + "?";
}

runtime::Task<int> fails() {
    co_await runtime::sleep(1ms);
    throw std::runtime_error("no value");
}

// Awaits tasks of both kinds in turn, each a temporary destroyed inside this coroutine.
runtime::Task<std::string> sentence(int i) {
    std::string first = "a";
    first += std::to_string(i);
    std::string out = co_await shout(std::move(first));
    out += co_await later("b");
    out += co_await shout("c");
    co_return out;
}

std::string expected(int i) {
    std::string text = "a";
    text += std::to_string(i);
    text += "!b?c!";
    return text;
}

runtime::Task<int> run() {
    int right = 0;
    std::vector<runtime::JoinHandle<std::string>> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(runtime::spawn(sentence(i)));
    for (int i = 0; i < 100; ++i) {
        const std::string got = co_await std::move(handles[static_cast<std::size_t>(i)]);
        if (got == expected(i)) ++right;
    }
    for (int i = 0; i < 100; ++i) {
        const std::string got = co_await sentence(i);
        if (got == expected(i)) ++right;
    }
    try {
        (void)co_await fails();
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "no value") ++right;
    }
    co_return right;
}

}  // namespace

int main() {
    auto rt = runtime::Builder::new_current_thread().enable_all().build();
    const int right = rt.block_on(run());
    std::printf("201 values through awaited and spawned tasks: %d right\n", right);
    return right == 201 ? 0 : 1;
}
