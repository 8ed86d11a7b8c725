/*
 * Keeps a growing byte stream in 64 KiB blocks, with every position an absolute offset from the
 * body's first byte. The producer fills the span from prepare and publishes it with commit; a
 * reader takes bytes with next, reports them with advance, and waits when there are none. One
 * mutex guards offsets, blocks and the reader list, and is not held across a suspension. Wakes
 * carry no data: whoever wakes checks the state again under the mutex.
 */
#include "answer/shared_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace inflight::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

std::span<char> SharedBody::prepare() {
    std::lock_guard lock(mutex_);
    const std::size_t end = base_ + blocks_.size() * kBlockSize;
    // Also true at the start, when both are 0. A second prepare without a commit adds no block: it
    // returns the same empty one.
    if (committed_ == end) {
        blocks_.push_back(std::make_shared<Block>());
        return {blocks_.back()->bytes, kBlockSize};
    }
    // The room left in the last block: only the producer writes there, readers stop short.
    const std::size_t used = (committed_ - base_) % kBlockSize;
    return {blocks_.back()->bytes + used, kBlockSize - used};
}

void SharedBody::commit(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    // The bytes were written without the lock; raising the offset under it makes them visible to
    // readers, who never look past committed_.
    committed_ += n;
    trim();
    wake_all();
}

void SharedBody::append(std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto room = prepare();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

void SharedBody::finish(bool complete) {
    std::lock_guard lock(mutex_);
    // The first ending stands; a later call cannot change it.
    if (end_ != End::open) return;
    end_ = complete ? End::complete : End::failed;
    wake_all();
}

std::size_t SharedBody::size() const {
    std::lock_guard lock(mutex_);
    return committed_;
}

bool SharedBody::should_pause() const {
    if (committed_ <= retain_) return false;
    std::size_t fastest = 0;
    bool any = false;
    for (const Reader* reader : readers_) {
        if (reader->cut_) continue;
        any = true;
        fastest = std::max(fastest, reader->cursor_);
    }
    // With no reader yet, the clients of the answer are about to start: wait for them; once
    // they have all gone, nobody is waited for.
    if (!any) return !ever_read_;
    // With retain_ at 256 KiB and 300 KiB committed, a fastest cursor at 172 KiB pauses the
    // producer, one at 173 KiB does not.
    return committed_ - fastest >= retain_ / 2;
}

asio::awaitable<void> SharedBody::room(std::chrono::milliseconds patience) {
    {
        std::lock_guard lock(mutex_);
        if (!should_pause()) co_return;
    }
    // Made once, outside the loop, so that patience bounds the whole wait and a wake that brings
    // no room does not restart it.
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    for (;;) {
        auto group = asio::experimental::make_parallel_group(
            producer_wake_.async_receive(asio::deferred), timer.async_wait(asio::deferred));
        auto [order, wake_ec, timer_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1 && !timer_ec) co_return;  // nobody kept up: the window decides
        std::lock_guard lock(mutex_);
        if (!should_pause()) co_return;
    }
}

std::string SharedBody::copy() const {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(committed_ - base_);
    // Only the last piece can be short: 70000 bytes from offset 0 give 65536, then 4464.
    for (std::size_t at = base_; at < committed_; at += kBlockSize)
        out.append(blocks_[(at - base_) / kBlockSize]->bytes,
                   std::min(kBlockSize, committed_ - at));
    return out;
}

bool SharedBody::complete() const {
    std::lock_guard lock(mutex_);
    return end_ == End::complete;
}

std::shared_ptr<SharedBody::Reader> SharedBody::reader(const asio::any_io_executor& executor) {
    return std::make_shared<Reader>(shared_from_this(), executor);
}

// With retain_ at 256 KiB and 300 KiB committed, oldest_kept is 44 KiB: a reader at 40 KiB is cut,
// while one at 44 KiB stays and holds the first block, which ends at 64 KiB.
void SharedBody::trim() {
    if (committed_ <= retain_) return;
    // Too far behind: those readers are cut, so that one slow client never holds the others'
    // memory.
    const std::size_t oldest_kept = committed_ - retain_;
    std::size_t lowest = committed_;
    for (Reader* reader : readers_) {
        if (reader->cut_) continue;
        if (reader->cursor_ < oldest_kept) {
            reader->cut();
            continue;
        }
        lowest = std::min(lowest, reader->cursor_);
    }
    // Whole blocks before every remaining reader go; the block being filled stays.
    while (blocks_.size() > 1 && base_ + kBlockSize <= lowest) {
        blocks_.pop_front();
        base_ += kBlockSize;
    }
}

void SharedBody::wake_all() {
    // A full channel refuses the send, and nothing is lost: the wake already in it makes the
    // reader look again.
    for (Reader* reader : readers_) reader->wake_.try_send(error_code{});
}

void SharedBody::Reader::cut() {
    cut_ = true;
    wake_.try_send(error_code{});
    // Posted because cut runs under the body's mutex, which the hook must not run under. The weak
    // pointer gives nothing once the reader is being destroyed.
    asio::post(executor_, [weak = weak_from_this()] {
        auto reader = weak.lock();
        if (reader && reader->on_cut_) reader->on_cut_();
    });
}

SharedBody::Reader::Reader(std::shared_ptr<SharedBody> body, const asio::any_io_executor& executor)
    : body_(std::move(body)), executor_(executor), wake_(executor, 1) {
    std::lock_guard lock(body_->mutex_);
    // A reader that starts after the first block went has lost the beginning.
    cut_ = body_->base_ > 0;
    self_ = body_->readers_.insert(body_->readers_.end(), this);
    body_->ever_read_ = true;
    body_->producer_wake_.try_send(error_code{});
}

SharedBody::Reader::~Reader() {
    // body_ is released only after this destructor's body, so the mutex outlives the lock.
    std::lock_guard lock(body_->mutex_);
    body_->readers_.erase(self_);
    body_->producer_wake_.try_send(error_code{});
}

// Does not move the cursor: without an advance, the next call gives the same bytes. From cursor
// 65000 with 140000 committed, base_ 0 and a large max_bytes, the pieces are 536, 65536 and 8928
// bytes.
SharedBody::Reader::Next SharedBody::Reader::next(std::size_t max_bytes) {
    std::lock_guard lock(body_->mutex_);
    Next out;
    if (cut_ || body_->end_ == End::failed) {
        out.cut = true;
        return out;
    }
    std::size_t at = cursor_;
    const std::size_t end = std::min(body_->committed_, cursor_ + max_bytes);
    while (at < end) {
        const std::size_t index = (at - body_->base_) / kBlockSize;
        const std::size_t offset = (at - body_->base_) % kBlockSize;
        const std::size_t n = std::min(kBlockSize - offset, end - at);
        const auto& block = body_->blocks_[index];
        out.buffers.emplace_back(block->bytes + offset, n);
        out.hold.push_back(block);
        at += n;
    }
    // The cursor test keeps a max_bytes of 0 from passing for the end while bytes remain.
    out.done = out.buffers.empty() && body_->end_ == End::complete && cursor_ == body_->committed_;
    return out;
}

void SharedBody::Reader::advance(std::size_t n) {
    std::lock_guard lock(body_->mutex_);
    cursor_ += n;
    body_->trim();
    body_->producer_wake_.try_send(error_code{});
}

// May complete with nothing new, from a wake left over earlier, so next must be asked again.
asio::awaitable<void> SharedBody::Reader::wait() {
    (void)co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace inflight::proxy
