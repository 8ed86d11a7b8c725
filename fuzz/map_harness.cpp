// Decodes an input into operations on one InflightMap and one runtime, applies each to the map and
// to MapModel, and stops the process at the first step where the two disagree.
//
// Time is virtual: a fetch with a delay waits on a gate of VirtualClock, and the harness opens the
// gates due at each tick. Callers are coroutines that the harness owns and starts itself, so it
// can destroy them while they wait. After every operation the harness lets the runtime run a few
// passes, which is enough for every wake that the operation caused to be delivered: the outcome is
// decided by the order of events alone, never by the clock.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/task.hpp"
#include "map_model.hpp"

namespace inflight::fuzz {
namespace {

using runtime::Task;
using runtime::detail::WakeTarget;

struct FuzzError {
    std::string message;
    std::size_t fetch = 0;
};
using Map = InflightMap<FuzzError>;
using Outcome = FetchOutcome<FuzzError>;

// Ticks that the harness advances by hand. A gate wakes its coroutine through the same path as
// the runtime's timer does, so a fetch waiting on one is resumed through its shared computation.
class VirtualClock {
public:
    class [[nodiscard]] Gate {
    public:
        Gate(VirtualClock& clock, unsigned deadline) noexcept
            : clock_(clock), deadline_(deadline) {}
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;
        ~Gate() { clock_.waiting_.erase(sequence_); }

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiter) {
            sequence_ = ++clock_.last_sequence_;
            clock_.waiting_.emplace(sequence_, Waiting{deadline_, WakeTarget::capture(awaiter)});
        }
        void await_resume() const noexcept {}

    private:
        VirtualClock& clock_;
        unsigned deadline_;
        std::uint64_t sequence_ = 0;  // 0: not registered
    };

    unsigned now() const noexcept { return now_; }
    Gate at(unsigned deadline) noexcept { return Gate(*this, deadline); }

    // Opens the gates due at the next tick, in the order they were registered.
    void advance() {
        ++now_;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.deadline != now_) {
                ++it;
                continue;
            }
            WakeTarget target = std::move(it->second.target);
            it = waiting_.erase(it);
            target.wake();
        }
    }

    // Wakes every gate; used once the runtime has shut down, so each wake is dropped and the
    // computation behind it is told that it is lost.
    void drop_all() {
        while (!waiting_.empty()) {
            WakeTarget target = std::move(waiting_.begin()->second.target);
            waiting_.erase(waiting_.begin());
            target.wake();
        }
    }

private:
    struct Waiting {
        unsigned deadline;
        WakeTarget target;
    };
    std::map<std::uint64_t, Waiting> waiting_;  // by registration order
    std::uint64_t last_sequence_ = 0;
    unsigned now_ = 0;
};

// Ends the harness's step and puts it at the back of the run queue, behind what it woke.
struct Yield {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiter) {
        WakeTarget target = WakeTarget::capture(awaiter);
        target.wake();
    }
    void await_resume() const noexcept {}
};

// Counts the objects that the map must release: factories and fetch frames.
class LiveToken {
public:
    explicit LiveToken(long& live) noexcept : live_(&live) { ++*live_; }
    LiveToken(const LiveToken& other) noexcept : live_(other.live_) { ++*live_; }
    LiveToken& operator=(const LiveToken&) = delete;
    ~LiveToken() { --*live_; }

private:
    long* live_;
};

struct RealCaller {
    Task<void> frame;
    bool done = false;
    std::string result;
    std::stop_source stop;  // stopped by the harness for a caller with a stoppable limit
};

struct Harness {
    explicit Harness(std::vector<std::string> k) : keys(std::move(k)), model(keys) {}

    std::vector<std::string> keys;
    long live = 0;
    VirtualClock clock;  // outlives the map, whose fetch frames wait on its gates
    MapModel model;
    std::shared_ptr<Map> map = std::make_shared<Map>();
    std::deque<RealCaller> callers;  // destroyed before the map
    std::vector<std::size_t> invoked;
    std::size_t fetches_started = 0;
    std::size_t fetch_numbers = 0;
    std::size_t reentries_refused = 0;
    std::map<std::size_t, std::shared_ptr<const FuzzError>> errors;  // the first seen, per fetch
    std::map<std::string, std::exception_ptr> aborts;  // the first seen, per abort's text
};

[[noreturn]] void disagree(std::size_t step, const std::string& what, const std::string& real,
                           const std::string& model) {
    std::fprintf(stderr, "map and model disagree at step %zu on %s\n  map:   %s\n  model: %s\n",
                 step, what.c_str(), real.c_str(), model.c_str());
    std::abort();
}

Task<FetchResult<FuzzError>> fetch_body(Harness& h, [[maybe_unused]] LiveToken token,
                                        std::size_t key, std::size_t fetch, CallPlan plan,
                                        unsigned deadline) {
    ++h.fetches_started;
    if (plan.delay > 0) {
        VirtualClock::Gate gate = h.clock.at(deadline);
        co_await gate;
    }
    switch (plan.end) {
        case FetchEnd::ok: {
            const std::string text = ok_text(h.keys[key], fetch);
            co_return Bytes(text.begin(), text.end());
        }
        case FetchEnd::error:
            co_return FuzzError{error_text(fetch), fetch};
        case FetchEnd::abort:
            break;
    }
    throw std::runtime_error(abort_text(fetch));
}

class FuzzFactory {
public:
    FuzzFactory(Harness& h, std::size_t call, CallPlan plan)
        : h_(&h), call_(call), plan_(plan), token_(h.live) {}

    Task<FetchResult<FuzzError>> operator()() && {
        h_->invoked.push_back(call_);
        if (plan_.factory == FactoryKind::reentrant) {
            try {
                (void)h_->map->in_flight_count();
            } catch (const ReentrantCallError&) {
                ++h_->reentries_refused;
            }
        }
        if (plan_.factory == FactoryKind::throws) throw std::runtime_error(factory_text(call_));
        const std::size_t fetch = ++h_->fetch_numbers;
        return fetch_body(*h_, token_, plan_.key, fetch, plan_, h_->clock.now() + plan_.delay);
    }

private:
    Harness* h_;
    std::size_t call_;
    CallPlan plan_;
    LiveToken token_;
};

std::string describe(Harness& h, const Outcome& outcome) {
    if (outcome.is_ok())
        return result_ok(std::string(outcome.bytes().begin(), outcome.bytes().end()));
    const std::shared_ptr<const FuzzError>& error = outcome.error();
    auto [seen, first] = h.errors.emplace(error->fetch, error);
    if (!first && seen->second != error) return "an error that is a copy, not the shared one";
    return result_error(error->message);
}

// Every caller of one aborted fetch rethrows the fetch's own exception object, never a copy.
std::string describe(Harness& h, const std::exception& error, std::exception_ptr thrown) {
    const std::string what = error.what();
    if (what.starts_with(abort_prefix)) {
        auto [seen, first] = h.aborts.emplace(what, thrown);
        if (!first && seen->second != thrown) return "an exception that is a copy, not the fetch's";
    }
    return result_exception(what);
}

// The deadline and the stop token that a caller's limit stands for.
std::chrono::steady_clock::time_point deadline_for(Limit limit) {
    if (limit == Limit::expired) return std::chrono::steady_clock::time_point{};
    if (limit == Limit::far) return std::chrono::steady_clock::now() + std::chrono::hours(24);
    return std::chrono::steady_clock::time_point::max();
}

std::stop_token token_for(Limit limit, RealCaller& caller) {
    if (limit == Limit::stopped) caller.stop.request_stop();
    if (limit == Limit::stoppable || limit == Limit::stopped) return caller.stop.get_token();
    return {};
}

Task<void> caller_body(Harness& h, std::size_t id, std::size_t key, FuzzFactory factory,
                       Limit limit) {
    std::string result;
    try {
        auto call = h.map->get_or_fetch(h.keys[key], std::move(factory));
        if (limit == Limit::none) {
            Outcome outcome = co_await call;
            result = describe(h, outcome);
        } else {
            std::stop_token token = token_for(limit, h.callers[id]);
            auto limited =
                std::move(call).with_deadline(deadline_for(limit)).with_stop(std::move(token));
            Outcome outcome = co_await limited;
            result = describe(h, outcome);
        }
    } catch (const std::exception& error) {
        result = describe(h, error, std::current_exception());
    }
    h.callers[id].done = true;
    h.callers[id].result = std::move(result);
}

std::string count_text(const std::variant<std::size_t, std::string>& count) {
    if (const auto* n = std::get_if<std::size_t>(&count)) return std::to_string(*n);
    return "throws " + std::get<std::string>(count);
}

std::variant<std::size_t, std::string> real_count(Map& map) {
    try {
        return map.in_flight_count();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

void check(Harness& h, std::size_t step) {
    const auto& expected = h.model.callers();
    if (expected.size() != h.callers.size()) {
        disagree(step, "caller count", std::to_string(h.callers.size()),
                 std::to_string(expected.size()));
    }
    for (std::size_t id = 0; id < expected.size(); ++id) {
        const RealCaller& real = h.callers[id];
        const std::string name = "caller " + std::to_string(id);
        if (real.done != expected[id].done) {
            disagree(step, name + " being done", real.done ? "done" : "waiting",
                     expected[id].done ? "done" : "waiting");
        }
        if (real.done && real.result != expected[id].result) {
            disagree(step, name + "'s result", real.result, expected[id].result);
        }
    }
    if (h.invoked != h.model.invoked()) {
        disagree(step, "factories invoked", std::to_string(h.invoked.size()),
                 std::to_string(h.model.invoked().size()));
    }
    if (h.fetches_started != h.model.fetches_started()) {
        disagree(step, "fetches started", std::to_string(h.fetches_started),
                 std::to_string(h.model.fetches_started()));
    }
    if (h.reentries_refused != h.model.reentries_refused()) {
        disagree(step, "re-entries refused", std::to_string(h.reentries_refused),
                 std::to_string(h.model.reentries_refused()));
    }
    const std::string real = count_text(real_count(*h.map));
    const std::string model = count_text(h.model.count());
    if (real != model) disagree(step, "in_flight_count", real, model);
    const MapStats stats = h.map->stats();
    const MapModel::Counts& counts = h.model.counts();
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> figures[] = {
        {"calls", {stats.calls, counts.calls}},
        {"joins", {stats.joins, counts.joins}},
        {"fetches started (stats)", {stats.fetches_started, h.model.fetches_started()}},
        {"forgotten", {stats.forgotten, counts.forgotten}},
        {"left early", {stats.left_early, counts.left_early}},
        {"entries (stats)", {stats.entries, h.model.entries()}},
    };
    for (const auto& [name, values] : figures) {
        if (values.first != values.second) {
            disagree(step, name, std::to_string(values.first), std::to_string(values.second));
        }
    }
}

void call(Harness& h, const CallPlan& plan) {
    const std::size_t id = h.callers.size();
    FuzzFactory factory(h, id, plan);
    h.callers.push_back(RealCaller{});
    h.callers[id].frame = caller_body(h, id, plan.key, std::move(factory), plan.limit);
    h.model.call(plan);
    // Runs the call within this step, as a task spawned just before would run in the next pass.
    h.callers[id].frame.handle().resume();
}

void cleanup(Harness& h, std::size_t key, std::size_t step) {
    std::optional<std::string> thrown;
    try {
        h.map->cleanup_resolved(h.keys[key]);
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    const std::optional<std::string> expected = h.model.cleanup(key);
    if (thrown != expected) {
        disagree(step, "cleanup_resolved of key " + std::to_string(key), thrown.value_or("returns"),
                 expected.value_or("returns"));
    }
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    bool more() const noexcept { return at_ < size_; }
    unsigned next() noexcept { return at_ < size_ ? data_[at_++] : 0U; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::size_t max_steps = 512;

CallPlan decode_call(Reader& in, std::size_t keys) {
    CallPlan plan;
    plan.key = in.next() % keys;
    const unsigned how = in.next();
    plan.factory = how % 32 == 0   ? FactoryKind::throws
                   : how % 32 == 1 ? FactoryKind::reentrant
                                   : FactoryKind::fetch;
    const unsigned end = (how / 32) % 4;
    plan.end = end == 2 ? FetchEnd::error : end == 3 ? FetchEnd::abort : FetchEnd::ok;
    plan.delay = in.next() % 4;
    return plan;
}

void forget(Harness& h, std::size_t key, std::size_t step) {
    std::optional<std::string> thrown;
    try {
        h.map->forget(h.keys[key]);
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    const std::optional<std::string> expected = h.model.forget(key);
    if (thrown != expected) {
        disagree(step, "forget of key " + std::to_string(key), thrown.value_or("returns"),
                 expected.value_or("returns"));
    }
}

// Operation bytes 0xf0 to 0xf7 stand for the callers' own limits and forget; every other byte
// keeps the meaning it had before them, so older inputs replay as they did.
constexpr unsigned first_limit_op = 0xf0;
constexpr unsigned last_limit_op = 0xf7;

void limit_operation(Harness& h, Reader& in, unsigned op, std::size_t step) {
    const std::size_t keys = h.keys.size();
    switch (op - first_limit_op) {
        case 0:
        case 1:
        case 2: {
            CallPlan plan = decode_call(in, keys);
            const unsigned limit = in.next() % 4;
            plan.limit = limit == 0   ? Limit::expired
                         : limit == 1 ? Limit::far
                         : limit == 2 ? Limit::stoppable
                                      : Limit::stopped;
            call(h, plan);
            break;
        }
        case 3:
        case 4: {
            const unsigned pick = in.next();
            if (h.callers.empty()) break;
            const std::size_t id = pick % h.callers.size();
            h.callers[id].stop.request_stop();
            h.model.stop(id);
            break;
        }
        case 5:
        case 6:
            forget(h, in.next() % keys, step);
            break;
        default:
            h.clock.advance();
            h.model.advance();
            break;
    }
}

Task<void> run_operations(Harness& h, Reader& in, std::size_t& step) {
    const std::size_t keys = h.keys.size();
    for (; in.more() && step < max_steps; ++step) {
        const unsigned raw = in.next();
        const unsigned op = raw >= first_limit_op && raw <= last_limit_op ? 8 : raw % 8;
        switch (op) {
            case 0:
            case 1:
            case 2:
                call(h, decode_call(in, keys));
                break;
            case 3:
            case 4:
                h.clock.advance();
                h.model.advance();
                break;
            case 5: {
                const unsigned pick = in.next();
                if (h.callers.empty()) break;
                const std::size_t id = pick % h.callers.size();
                h.callers[id].frame = Task<void>();
                h.model.destroy(id);
                break;
            }
            case 6:
                cleanup(h, in.next() % keys, step);
                break;
            case 8:
                limit_operation(h, in, raw, step);
                break;
            default:
                for (unsigned ticks = in.next() % 4 + 1; ticks > 0; --ticks) {
                    h.clock.advance();
                    h.model.advance();
                }
                break;
        }
        // Two passes deliver every wake: a fetch ends in the first and resumes its first waiter
        // there; the others run in the second.
        for (int pass = 0; pass < 3; ++pass) {
            Yield yield;
            co_await yield;
        }
        check(h, step);
    }
}

// After the runtime is gone: a fresh runtime makes one call per key, with cleanups before or
// after it, so that lost entries meet both operations first.
Task<void> after_shutdown(Harness& h, std::size_t& step) {
    for (std::size_t key = 0; key < h.keys.size(); ++key, ++step) {
        const CallPlan plan{key, FactoryKind::fetch, FetchEnd::ok, 0};
        if (key % 2 == 0) cleanup(h, key, step);
        call(h, plan);
        if (key % 2 == 1) cleanup(h, key, step);
        check(h, step);
    }
    co_return;
}

}  // namespace

int run_map_fuzz(const std::uint8_t* data, std::size_t size) {
    std::size_t step = 0;
    long live = 0;
    {
        Harness h(
            {"https://h/a", "https://h/a/", "https://h/A", std::string("https://h/a\0", 12), ""});
        {
            Reader in(data, size);
            // The timer serves the callers' deadlines; the fetches wait on the virtual clock.
            auto rt = runtime::Builder::new_current_thread().enable_time().build();
            rt.block_on(run_operations(h, in, step));
        }
        // The runtime has shut down: the fetches still waiting on a gate are lost.
        h.clock.drop_all();
        h.model.shut_down();
        check(h, step++);
        {
            auto rt = runtime::Builder::new_current_thread().build();
            rt.block_on(after_shutdown(h, step));
        }
        h.callers.clear();
        h.map.reset();
        live = h.live;
    }
    if (live != 0)
        disagree(step, "factories and fetch frames left alive", std::to_string(live), "0");
    return 0;
}

}  // namespace inflight::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return inflight::fuzz::run_map_fuzz(data, size);
}
