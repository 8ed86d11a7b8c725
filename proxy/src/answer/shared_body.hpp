#pragma once

#include "answer/body_budget.hpp"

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
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace inflight::proxy {

/// The body of one upstream answer as it arrives, held once for every client that writes it.
///
/// One producer (the upstream connection) appends bytes and finally marks the body complete or
/// failed; any number of readers (the clients' writes) follow it, each at its own pace, each
/// woken when there is more. Bytes go into blocks that never move, so a reader writes straight
/// from them; a block is at most 64 KiB, and a small body gets one of its own size.
///
/// What bounds memory: up to `retain` bytes are kept whole (a body within the limit stays
/// complete while anyone holds it). Beyond that, a block is released once every reader has
/// written it, and a reader that falls more than `retain` bytes behind the newest byte is cut
/// alone (so is one that starts after the first block went). Beyond `retain`, the producer
/// keeps pace with the fastest reader (`room`): it never waits for a slower one, which the
/// window cuts instead, and waits for the fastest at most the time it is given. Every block is
/// taken from the process's `BodyBudget`; near it, no body is kept whole, the producer keeps at
/// most `kLead` ahead of its fastest reader, and at it the readers furthest behind are cut.
///
/// The consumers (a response, its clients' readers) hold the body through the handle `share`
/// gave: when the last of them lets go, the body is abandoned and the producer stops reading.
/// Thread-safe.
class SharedBody : public std::enable_shared_from_this<SharedBody> {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    /// Near the budget: the most a body reads ahead of its fastest reader.
    static constexpr std::size_t kLead = 4 * kBlockSize;

    /// Bytes that never move, charged to the budget while they live.
    struct Block {
        Block(std::size_t n, std::shared_ptr<BodyBudget> b);
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        std::unique_ptr<char[]> bytes;
        std::size_t size;
        std::shared_ptr<BodyBudget> budget;  // null: not counted
    };

    /// At least four blocks are kept whole, so that the body that comes with a head is never
    /// released before its first reader starts. Without a budget nothing is counted.
    SharedBody(std::size_t retain, const boost::asio::any_io_executor& producer,
               std::shared_ptr<BodyBudget> budget = nullptr);
    ~SharedBody();
    SharedBody(const SharedBody&) = delete;
    SharedBody& operator=(const SharedBody&) = delete;

    /// Made and entered in its budget; use this, not the constructor.
    static std::shared_ptr<SharedBody> make(std::size_t retain,
                                            const boost::asio::any_io_executor& producer,
                                            std::shared_ptr<BodyBudget> budget = nullptr);

    /// The consumers' handle: while any copy of it (or a reader made from it) lives, the body
    /// is wanted. Called once, by the producer.
    std::shared_ptr<SharedBody> share();

    // The producer's side.

    /// What `room` came to.
    enum class Room {
        ready,      // `prepare` has room
        abandoned,  // nobody wants the body any more: stop reading
        no_memory,  // the budget had no room within the time given: the body fails
    };
    /// Completes when the producer may read more, with room to read into: at once within
    /// `retain` and away from the budget; otherwise once the fastest reader is close enough
    /// behind (half of `retain`, or `kLead` near the budget), or after `patience` without that
    /// (then the window cuts who is behind). A new block is `hint` bytes (the rest of a body
    /// of known length) or 64 KiB; where the budget has no room for it, the readers furthest
    /// behind are cut, and failing that the wait for room lasts up to `patience`. Run on the
    /// producer's executor.
    boost::asio::awaitable<Room> room(std::chrono::milliseconds patience, std::size_t hint);
    /// Room at the end of the body, at least one byte, without waiting: a new block of `hint`
    /// bytes (at most 64 KiB) where the last is full, or none when the budget has no room.
    std::span<char> prepare(std::size_t hint = kBlockSize);
    /// Publishes `n` bytes written into the room `prepare` gave, and wakes the readers.
    void commit(std::size_t n);
    /// Copies `bytes` in and publishes them; false when the budget had no room for them all.
    bool append(std::span<const char> bytes);
    /// The body ended: `complete` when it ended where its framing said, otherwise it failed and
    /// every reader is cut where it stands.
    void finish(bool complete);
    /// `hook` runs on the producer's executor when the body is abandoned while the producer
    /// reads, so that a read waiting on the origin ends at once. Set and cleared there.
    void on_abandoned(std::function<void()> hook) { on_abandoned_ = std::move(hook); }
    bool abandoned() const;

    /// `hook` runs once when the body ends (complete or failed), at once if it has; outside
    /// the body's lock, on whatever thread ends it.
    void on_end(std::function<void()> hook);

    /// The bytes so far.
    std::size_t size() const;
    bool complete() const;
    /// Still arriving and every byte still held: a reader that starts now starts from the first.
    bool whole() const;
    /// A complete body held in one block: that block, its bytes first.
    std::shared_ptr<const Block> single_block() const;

    class Reader;
    /// A new reader of `body` (a handle from `share`) from the first byte, woken through
    /// `executor`.
    static std::shared_ptr<Reader> reader(std::shared_ptr<SharedBody> body,
                                          const boost::asio::any_io_executor& executor);

    // For the budget: the readers that may be cut to make room.
    // The lag behind the newest byte of the reader furthest behind that does not keep pace
    // with this body's front; 0 when there is none.
    std::size_t cuttable_lag() const;
    // Cuts that reader and releases what nobody needs any more; false if there was none.
    bool cut_furthest_behind();
    // A producer waiting for room is woken.
    void wake_producer();

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Held {
        std::size_t at;  // offset of the block's first byte in the body
        std::shared_ptr<Block> block;
    };

    // Under mutex_: cuts readers too far behind, releases blocks nobody needs.
    void trim();
    void wake_all();                    // under mutex_
    bool should_pause() const;          // under mutex_
    bool last_full() const;             // under mutex_: no room in the last block
    std::size_t end_of_blocks() const;  // under mutex_
    // Called when the consumers' last handle goes.
    void abandon();
    bool pressed() const { return budget_ && budget_->near(); }

    const std::size_t retain_;
    const std::shared_ptr<BodyBudget> budget_;
    boost::asio::any_io_executor producer_;
    Wake producer_wake_;  // a reader moved on, came or went; room in the budget; abandoned
    std::function<void()> on_abandoned_;      // touched only on producer_
    std::optional<BodyBudget::Place> place_;  // in the budget, when there is one
    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    // Shared with the readers' writes in flight, which a release must not pull from under them.
    std::deque<Held> blocks_;
    std::size_t base_ = 0;       // offset of the first block kept
    std::size_t committed_ = 0;  // bytes published
    enum class End { open, complete, failed } end_ = End::open;
    bool abandoned_ = false;  // the consumers' last handle went
    std::list<Reader*> readers_;
    bool ever_read_ = false;  // a reader has come
    std::function<void()> on_end_;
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

    /// Up to `max_bytes` from where this reader stands, in at most `max_pieces` buffers; none
    /// when it must wait.
    Next next(std::size_t max_bytes, std::size_t max_pieces = 64);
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
