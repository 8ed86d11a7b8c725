#pragma once

#include "answer/prepared_response.hpp"
#include "answer/shared_body.hpp"
#include "handler/coalescing_map.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace inflight::proxy {

/// The shared answers whose body is still arriving, by coalescing key: a fetch is in flight
/// until its last byte, so a request for a key whose answer still streams joins that answer
/// rather than fetching it again, as long as the body is still held whole (every byte from the
/// first). An entry leaves when its body ends, so nothing is handed out after its fetch ended.
/// Holds no answer alive: when its clients have all gone, the answer goes. Thread-safe.
class StreamingAnswers {
public:
    /// Offers `answer`, whose body still arrives, to later requests for `key`, until it ends.
    void add(const std::string& key, const SharedAnswer& answer) {
        // What a joiner is judged by, without the response, which only its clients hold.
        auto judged = std::make_shared<SharedAnswer>();
        judged->fields = answer.fields;
        judged->request_fields = answer.request_fields;
        judged->why_private = answer.why_private;
        const PreparedResponse* raw = answer.prepared.get();
        {
            std::lock_guard lock(state_->mutex);
            state_->entries[key] = Entry{answer.prepared, raw, std::move(judged)};
        }
        // Runs at once if the body has ended meanwhile.
        answer.prepared->stream()->on_end([state = state_, key, raw] {
            std::lock_guard lock(state->mutex);
            auto it = state->entries.find(key);
            // A newer answer for the key may have taken the place.
            if (it != state->entries.end() && it->second.raw == raw) state->entries.erase(it);
        });
    }

    /// The answer for `key` that a request may still join from its first byte, or null.
    Response find(const std::string& key) const {
        std::shared_ptr<const PreparedResponse> prepared;
        std::shared_ptr<const SharedAnswer> judged;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->entries.find(key);
            if (it == state_->entries.end()) return nullptr;
            prepared = it->second.prepared.lock();
            judged = it->second.judged;
        }
        // Released outside the lock: the last holder of a response may end its body.
        if (!prepared || !prepared->stream()->whole()) return nullptr;
        auto answer = std::make_shared<SharedAnswer>(*judged);
        answer->prepared = std::move(prepared);
        return answer;
    }

private:
    struct Entry {
        std::weak_ptr<const PreparedResponse> prepared;
        const PreparedResponse* raw;                 // which answer the entry is, for its end
        std::shared_ptr<const SharedAnswer> judged;  // with no response in it
    };
    struct State {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    // Shared with the bodies' end hooks, which may run after the handler has gone.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace inflight::proxy
