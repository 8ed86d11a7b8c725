#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace inflight::proxy {

/// The body of one upstream answer as it arrives, held once for every client that writes it.
///
/// One producer (the upstream connection) appends bytes and finally marks the body complete or
/// failed; any number of readers (the clients' writes) follow it, each at its own pace, each
/// woken when there is more. Bytes go into fixed blocks that never move, so a reader writes
/// straight from them.
///
/// What bounds memory: up to `retain` bytes are kept whole (a body within the limit stays
/// complete while anyone holds it). Beyond that, a block is released once every reader has
/// written it, and a reader that falls more than `retain` bytes behind the newest byte is cut
/// alone (so is one that starts after the first block went). Beyond `retain`, the producer
/// keeps pace with the fastest reader (`room`): it never waits for a slower one, which the
/// window cuts instead, and waits for the fastest at most the time it is given. Thread-safe.
class SharedBody : public std::enable_shared_from_this<SharedBody> {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    struct Block {
        char bytes[kBlockSize];
    };

    /// At least four blocks are kept whole, so that the body that comes with a head is never
    /// released before its first reader starts.
    explicit SharedBody(std::size_t retain, const boost::asio::any_io_executor& producer)
        : retain_(std::max(retain, 4 * kBlockSize)), producer_wake_(producer, 1) {}

    // The producer's side.

    /// Free room at the end of the body, at least one byte; fill some of it, then `commit`.
    std::span<char> prepare();
    /// Publishes `n` bytes written into the room `prepare` gave, and wakes the readers.
    void commit(std::size_t n);
    /// Copies `bytes` in and publishes them.
    void append(std::span<const char> bytes);
    /// Completes when the producer may read more: at once within `retain`; beyond it, once the
    /// fastest reader is less than half of `retain` behind, or after `patience` without that
    /// (then the window cuts who is behind). Run on the producer's executor.
    boost::asio::awaitable<void> room(std::chrono::milliseconds patience);
    /// The body ended: `complete` when it ended where its framing said, otherwise it failed and
    /// every reader is cut where it stands.
    void finish(bool complete);

    /// The bytes so far.
    std::size_t size() const;
    /// A copy of every byte so far, all of them still kept (a body within `retain`).
    std::string copy() const;
    bool complete() const;

    class Reader;
    /// A new reader from the first byte, woken through `executor`.
    std::shared_ptr<Reader> reader(const boost::asio::any_io_executor& executor);

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Under mutex_: cuts readers too far behind, releases blocks nobody needs.
    void trim();
    void wake_all();            // under mutex_
    bool should_pause() const;  // under mutex_

    const std::size_t retain_;
    Wake producer_wake_;  // a reader moved on, came or went
    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    // Shared with the readers' writes in flight, which a release must not pull from under them.
    std::deque<std::shared_ptr<Block>> blocks_;
    std::size_t base_ = 0;       // offset of the first block kept
    std::size_t committed_ = 0;  // bytes published
    enum class End { open, complete, failed } end_ = End::open;
    std::list<Reader*> readers_;
    bool ever_read_ = false;  // a reader has come
};

/// One client's way through a `SharedBody`.
class SharedBody::Reader : public std::enable_shared_from_this<SharedBody::Reader> {
public:
    /// What a reader may do next.
    struct Next {
        std::vector<boost::asio::const_buffer> buffers;  // bytes to write now, maybe none
        std::vector<std::shared_ptr<const Block>> hold;  // the blocks they lie in
        bool done = false;  // the body is complete and every byte was handed out
        bool cut = false;   // the body failed, or this reader fell too far behind
    };

    Reader(std::shared_ptr<SharedBody> body, const boost::asio::any_io_executor& executor);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Up to `max_bytes` from where this reader stands; none when it must wait.
    Next next(std::size_t max_bytes);
    /// `n` bytes of what `next` gave were written.
    void advance(std::size_t n);
    /// Completes when there may be more: new bytes, the end, or a cut.
    boost::asio::awaitable<void> wait();
    /// `hook` runs on the reader's executor when it is cut while this reader lives, so that a
    /// write stuck on a client that does not read can be ended at once. Set on that executor.
    void on_cut(std::function<void()> hook) { on_cut_ = std::move(hook); }

private:
    friend class SharedBody;
    // Under the body's mutex: wakes the reader and runs its hook on its executor.
    void cut();

    std::shared_ptr<SharedBody> body_;
    boost::asio::any_io_executor executor_;
    Wake wake_;
    std::function<void()> on_cut_;  // touched only on executor_
    std::list<Reader*>::iterator self_;
    std::size_t cursor_ = 0;  // guarded by the body's mutex
    bool cut_ = false;        // guarded by the body's mutex
};

}  // namespace inflight::proxy
