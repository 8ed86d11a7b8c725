#pragma once

// A reference model of what an InflightMap does, as its callers can observe it, on one runtime
// whose time advances in whole ticks. It is deliberately plain: a table of entries, a list of
// callers, and one function per operation that applies the map's rules in the order they are
// written in the map's contract.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace inflight::fuzz {

// How a fetch ends.
enum class FetchEnd {
    ok,     // with bytes
    error,  // with an error value
    abort,  // its computation throws
};

// What a call's factory does when the map invokes it.
enum class FactoryKind {
    fetch,      // returns its fetch
    throws,     // throws instead of returning a fetch
    reentrant,  // calls back into the map (and is refused), then returns its fetch
};

// A caller's own limit on its wait.
enum class Limit {
    none,
    expired,    // a deadline already passed: the caller leaves as soon as it would wait
    far,        // a deadline far away: never reached
    stoppable,  // a stop token that the harness may stop later
    stopped,    // a stop token stopped before the call: the caller leaves before the look-up
};

struct CallPlan {
    std::size_t key = 0;
    FactoryKind factory = FactoryKind::fetch;
    FetchEnd end = FetchEnd::ok;
    unsigned delay = 0;  // ticks; 0 ends within the creator's first wait
    Limit limit = Limit::none;
};

// The texts that the harness and the model agree on for every observable result.
inline std::string ok_text(const std::string& key, std::size_t fetch) {
    return key + "#" + std::to_string(fetch);
}
inline std::string error_text(std::size_t fetch) {
    return "error of fetch " + std::to_string(fetch);
}
inline const std::string abort_prefix = "abort of fetch ";
inline std::string abort_text(std::size_t fetch) {
    return abort_prefix + std::to_string(fetch);
}
inline std::string factory_text(std::size_t call) {
    return "factory of call " + std::to_string(call) + " threw";
}
inline const std::string poisoned_text = "inflight map mutex poisoned";
inline const std::string lost_text =
    "shared computation lost: the runtime it was waiting on stopped running before it finished";
inline const std::string timed_out_text = "wait timed out: the deadline passed before the outcome";
inline const std::string cancelled_text = "wait cancelled: a stop was requested before the outcome";

// A caller's result: "ok <bytes>", "error <message>" or "exception <what()>".
inline std::string result_ok(const std::string& bytes) {
    return "ok " + bytes;
}
inline std::string result_error(const std::string& message) {
    return "error " + message;
}
inline std::string result_exception(const std::string& what) {
    return "exception " + what;
}

class MapModel {
public:
    enum class State { pending, ok, error, aborted, lost };
    struct Entry {
        std::size_t key = 0;
        std::size_t fetch = 0;
        FetchEnd end = FetchEnd::ok;
        unsigned deadline = 0;
        State state = State::pending;
        std::vector<std::size_t> waiters;  // caller ids, first registered first
    };
    struct Caller {
        std::size_t key = 0;
        bool done = false;
        bool destroyed = false;  // destroyed while waiting: never gets a result
        std::string result;
        Limit limit = Limit::none;
    };
    // The counts that the map's stats() must show.
    struct Counts {
        std::size_t calls = 0;
        std::size_t joins = 0;
        std::size_t forgotten = 0;
        std::size_t left_early = 0;
    };

    explicit MapModel(std::vector<std::string> keys) : keys_(std::move(keys)) {}

    // One call of get_or_fetch, run until it suspends or returns. Returns the caller's id.
    std::size_t call(const CallPlan& plan) {
        const std::size_t id = callers_.size();
        callers_.push_back(Caller{plan.key, false, false, {}, plan.limit});
        if (plan.limit == Limit::stopped) {
            ++counts_.left_early;
            return finish(id, result_exception(cancelled_text));
        }
        if (poisoned_) return finish(id, result_exception(poisoned_text));
        ++counts_.calls;
        auto found = entries_.find(plan.key);
        if (found != entries_.end() && found->second.state == State::pending) {
            ++counts_.joins;
            Entry& entry = found->second;
            if (plan.limit == Limit::expired) return leave(id, timed_out_text);
            entry.waiters.push_back(id);
            return id;
        }
        // A miss (an ended fetch counts as none: the map is no cache): the factory runs, under
        // the lock.
        if (found != entries_.end()) entries_.erase(found);
        invoked_.push_back(id);
        if (plan.factory == FactoryKind::reentrant) ++reentries_refused_;
        if (plan.factory == FactoryKind::throws) {
            poisoned_ = true;
            return finish(id, result_exception(factory_text(id)));
        }
        const std::size_t fetch = ++fetches_;
        Entry& entry = entries_[plan.key];
        entry = Entry{plan.key, fetch, plan.end, now_ + plan.delay, State::pending, {id}};
        if (plan.delay == 0) {
            resolve(entry);
        } else if (plan.limit == Limit::expired) {
            entry.waiters.clear();
            leave(id, timed_out_text);
        }
        return id;
    }

    // A stop is requested on the caller's token: a caller still waiting with one leaves.
    void stop(std::size_t id) {
        Caller& caller = callers_.at(id);
        if (caller.limit != Limit::stoppable || caller.done || caller.destroyed) return;
        unregister(id);
        leave(id, cancelled_text);
    }

    // forget: nothing, or the text of the exception it throws. A pending fetch with waiters
    // goes on for them, outside the table.
    std::optional<std::string> forget(std::size_t key) {
        if (poisoned_) return poisoned_text;
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        ++counts_.forgotten;
        if (found->second.state == State::pending && !found->second.waiters.empty()) {
            forgotten_.push_back(std::move(found->second));
            forgotten_.back().key = key;
        }
        entries_.erase(found);
        return std::nullopt;
    }

    // One tick passes: every fetch due now ends, and its waiters get its outcome.
    void advance() {
        ++now_;
        std::vector<std::size_t> due;
        for (auto& [key, entry] : entries_) {
            if (entry.state == State::pending && entry.deadline == now_) due.push_back(key);
        }
        for (std::size_t key : due) resolve(entries_.at(key));
        for (Entry& entry : forgotten_) {
            if (entry.state == State::pending && entry.deadline == now_) resolve(entry);
        }
        std::erase_if(forgotten_, [](const Entry& e) { return e.state != State::pending; });
    }

    // Destroys a caller's coroutine; a waiting caller withdraws and never gets a result.
    void destroy(std::size_t id) {
        Caller& caller = callers_.at(id);
        if (caller.done || caller.destroyed) return;
        caller.destroyed = true;
        ++counts_.left_early;
        unregister(id);
    }

    // cleanup_resolved: nothing, or the text of the exception it throws.
    std::optional<std::string> cleanup(std::size_t key) {
        if (poisoned_) return poisoned_text;
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        // Every ended fetch goes alike: finished, aborted or lost.
        if (found->second.state != State::pending) entries_.erase(found);
        return std::nullopt;
    }

    // in_flight_count: the count, or the text of the exception it throws.
    std::variant<std::size_t, std::string> count() const {
        if (poisoned_) return poisoned_text;
        return entries_.size();
    }

    // The runtime shuts down: every pending fetch is lost, and its waiters (all on that runtime)
    // are destroyed with it.
    void shut_down() {
        for (Entry& entry : forgotten_) {
            for (std::size_t id : entry.waiters) callers_[id].destroyed = true;
        }
        forgotten_.clear();
        for (auto& [key, entry] : entries_) {
            if (entry.state != State::pending) continue;
            entry.state = State::lost;
            for (std::size_t id : entry.waiters) callers_[id].destroyed = true;
            entry.waiters.clear();
        }
        // A lost fetch has ended, and its entry goes with it (a poisoned map keeps its entries).
        if (!poisoned_)
            std::erase_if(entries_, [](const auto& e) { return e.second.state == State::lost; });
    }

    const std::vector<Caller>& callers() const { return callers_; }
    const std::vector<std::size_t>& invoked() const { return invoked_; }
    std::size_t fetches_started() const { return fetches_; }
    std::size_t reentries_refused() const { return reentries_refused_; }
    const Counts& counts() const { return counts_; }
    std::size_t entries() const { return entries_.size(); }

private:
    std::size_t finish(std::size_t id, std::string result) {
        callers_[id].done = true;
        callers_[id].result = std::move(result);
        return id;
    }

    // What every waiter of an ended fetch gets: its bytes, its error, or its exception.
    std::string outcome(std::size_t key, const Entry& entry) const {
        if (entry.state == State::ok) return result_ok(ok_text(keys_[key], entry.fetch));
        if (entry.state == State::aborted) return result_exception(abort_text(entry.fetch));
        return result_error(error_text(entry.fetch));
    }

    // A waiter whose fetch has ended cleans up before it returns the outcome or rethrows the
    // exception: it removes the entry for its key only if that is still its own fetch's (a
    // forgotten fetch's entry may be replaced).
    std::size_t finish_wait(std::size_t id, std::size_t fetch, std::string result) {
        // The clean-up takes the lock first, so a poisoned map refuses it whatever stands there.
        if (poisoned_) return finish(id, result_exception(poisoned_text));
        auto found = entries_.find(callers_[id].key);
        if (found != entries_.end() && found->second.fetch == fetch) {
            if (auto thrown = cleanup(callers_[id].key)) {
                return finish(id, result_exception(*thrown));
            }
        }
        return finish(id, std::move(result));
    }

    std::size_t leave(std::size_t id, const std::string& why) {
        ++counts_.left_early;
        return finish(id, result_exception(why));
    }

    void unregister(std::size_t id) {
        for (auto& [key, entry] : entries_) std::erase(entry.waiters, id);
        for (Entry& entry : forgotten_) std::erase(entry.waiters, id);
    }

    // The fetch ends as planned: its entry leaves the table at once, whoever waits (unless the
    // map is poisoned), then its waiters get the outcome, first registered first.
    void resolve(Entry& entry) {
        const std::size_t key = entry.key;
        entry.state = entry.end == FetchEnd::ok      ? State::ok
                      : entry.end == FetchEnd::error ? State::error
                                                     : State::aborted;
        const std::vector<std::size_t> waiters = std::move(entry.waiters);
        entry.waiters.clear();
        const std::string result = outcome(key, entry);
        const std::size_t fetch = entry.fetch;
        auto held = entries_.find(key);
        if (!poisoned_ && held != entries_.end() && held->second.fetch == fetch) {
            entries_.erase(held);  // `entry` may be gone from here on
        }
        for (std::size_t id : waiters) finish_wait(id, fetch, result);
    }

    std::vector<std::string> keys_;
    std::map<std::size_t, Entry> entries_;  // by key index
    std::vector<Entry> forgotten_;          // forgotten while pending, with waiters
    Counts counts_;
    std::vector<Caller> callers_;
    std::vector<std::size_t> invoked_;  // callers whose factory ran, in order
    std::size_t fetches_ = 0;
    std::size_t reentries_refused_ = 0;
    unsigned now_ = 0;
    bool poisoned_ = false;
};

}  // namespace inflight::fuzz
