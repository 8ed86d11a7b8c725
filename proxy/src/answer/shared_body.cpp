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

SharedBody::Block::Block(std::size_t n, std::shared_ptr<BodyBudget> b)
    : bytes(new char[n]), size(n), budget(std::move(b)) {
}

SharedBody::Block::~Block() {
    if (budget) budget->give_back(size);
}

SharedBody::SharedBody(std::size_t retain, const asio::any_io_executor& producer,
                       std::shared_ptr<BodyBudget> budget)
    : retain_(std::max(retain, 4 * kBlockSize)),
      budget_(std::move(budget)),
      producer_(producer),
      producer_wake_(producer, 1) {
}

SharedBody::~SharedBody() {
    if (place_) budget_->leave(*place_);
}

std::shared_ptr<SharedBody> SharedBody::make(std::size_t retain,
                                             const asio::any_io_executor& producer,
                                             std::shared_ptr<BodyBudget> budget) {
    auto body = std::make_shared<SharedBody>(retain, producer, budget);
    if (budget) body->place_ = budget->enter(body);
    return body;
}

std::shared_ptr<SharedBody> SharedBody::share() {
    auto self = shared_from_this();
    SharedBody* raw = self.get();
    // The handle keeps the body alive and, when its last copy goes, tells the producer.
    return std::shared_ptr<SharedBody>(raw, [self = std::move(self)](SharedBody*) mutable {
        self->abandon();
        self.reset();
    });
}

void SharedBody::abandon() {
    {
        std::lock_guard lock(mutex_);
        if (end_ != End::open) return;
        abandoned_ = true;
    }
    producer_wake_.try_send(error_code{});
    // The hook is the producer's; it runs where the producer does.
    asio::post(producer_, [self = shared_from_this()] {
        if (self->on_abandoned_) self->on_abandoned_();
    });
}

bool SharedBody::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

std::size_t SharedBody::end_of_blocks() const {
    return blocks_.empty() ? base_ : blocks_.back().at + blocks_.back().block->size;
}

bool SharedBody::last_full() const {
    return committed_ == end_of_blocks();
}

std::span<char> SharedBody::prepare(std::size_t hint) {
    const std::size_t size = std::clamp<std::size_t>(hint, 1, kBlockSize);
    {
        std::lock_guard lock(mutex_);
        if (!last_full()) {
            // The room left in the last block: only the producer writes there, readers stop
            // short.
            const Held& last = blocks_.back();
            const std::size_t used = committed_ - last.at;
            return {last.block->bytes.get() + used, last.block->size - used};
        }
    }
    // Outside the lock: making room may cut readers of this body too.
    if (budget_ && !budget_->take_or_cut(size)) return {};
    auto block = std::make_shared<Block>(size, budget_);
    std::lock_guard lock(mutex_);
    blocks_.push_back(Held{committed_, block});
    return {block->bytes.get(), size};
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

bool SharedBody::append(std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto room = prepare(bytes.size());
        if (room.empty()) return false;
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
    return true;
}

void SharedBody::finish(bool complete) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (end_ != End::open) return;
        end_ = complete ? End::complete : End::failed;
        hook = std::move(on_end_);
        on_end_ = nullptr;
        wake_all();
    }
    if (hook) hook();
}

void SharedBody::on_end(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (end_ == End::open) {
            on_end_ = std::move(hook);
            return;
        }
    }
    hook();
}

std::size_t SharedBody::size() const {
    std::lock_guard lock(mutex_);
    return committed_;
}

bool SharedBody::complete() const {
    std::lock_guard lock(mutex_);
    return end_ == End::complete;
}

bool SharedBody::whole() const {
    std::lock_guard lock(mutex_);
    return end_ == End::open && !abandoned_ && base_ == 0;
}

std::shared_ptr<const SharedBody::Block> SharedBody::single_block() const {
    std::lock_guard lock(mutex_);
    if (end_ != End::complete || base_ != 0 || blocks_.size() != 1) return nullptr;
    // A block larger than its bytes is written up to them: the caller takes `size()` bytes.
    return blocks_.front().block;
}

bool SharedBody::should_pause() const {
    if (abandoned_) return false;
    const bool near = pressed();
    if (committed_ <= retain_ && !near) return false;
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
    const std::size_t lead = near ? std::min(kLead, retain_ / 2) : retain_ / 2;
    return committed_ - fastest >= lead;
}

asio::awaitable<SharedBody::Room> SharedBody::room(std::chrono::milliseconds patience,
                                                   std::size_t hint) {
    auto executor = co_await asio::this_coro::executor;
    // Waits for a wake or the end of `timer`; true when the timer ended it.
    auto wait = [this](asio::steady_timer& timer) -> asio::awaitable<bool> {
        auto group = asio::experimental::make_parallel_group(
            producer_wake_.async_receive(asio::deferred), timer.async_wait(asio::deferred));
        auto [order, wake_ec, timer_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        co_return order[0] == 1 && !timer_ec;
    };

    // First the pace of the readers.
    bool paused = false;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) co_return Room::abandoned;
        paused = should_pause();
    }
    if (paused) {
        asio::steady_timer timer(executor, patience);
        for (;;) {
            auto waiting = wait(timer);
            if (co_await std::move(waiting)) break;  // nobody kept up: the window decides
            std::lock_guard lock(mutex_);
            if (abandoned_) co_return Room::abandoned;
            if (!should_pause()) break;
        }
    }

    // Then the memory to read into.
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) co_return Room::abandoned;
        if (!last_full()) co_return Room::ready;
    }
    if (!prepare(hint).empty()) co_return Room::ready;
    asio::steady_timer timer(executor, patience);
    for (;;) {
        budget_->wait_for_room(shared_from_this());
        // Room given back between the try and the registration wakes nobody: try once more.
        if (!prepare(hint).empty()) co_return Room::ready;
        auto waiting = wait(timer);
        const bool expired = co_await std::move(waiting);
        {
            std::lock_guard lock(mutex_);
            if (abandoned_) co_return Room::abandoned;
        }
        if (!prepare(hint).empty()) co_return Room::ready;
        if (expired) co_return Room::no_memory;
    }
}

std::shared_ptr<SharedBody::Reader> SharedBody::reader(std::shared_ptr<SharedBody> body,
                                                       const asio::any_io_executor& executor) {
    return std::make_shared<Reader>(std::move(body), executor);
}

void SharedBody::trim() {
    // Before the first reader, every byte waits for it; readers that have all gone leave the
    // bytes to those still to come.
    if (readers_.empty()) return;
    const bool near = pressed();
    if (committed_ <= retain_ && !near) return;
    // Too far behind: those readers are cut, so that one slow client never holds the others'
    // memory.
    const std::size_t oldest_kept = committed_ > retain_ ? committed_ - retain_ : 0;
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
    while (blocks_.size() > 1 && blocks_.front().at + blocks_.front().block->size <= lowest) {
        base_ += blocks_.front().block->size;
        blocks_.pop_front();
    }
}

void SharedBody::wake_all() {
    // A full channel refuses the send, and nothing is lost: the wake already in it makes the
    // reader look again.
    for (Reader* reader : readers_) reader->wake_.try_send(error_code{});
}

void SharedBody::wake_producer() {
    producer_wake_.try_send(error_code{});
}

std::size_t SharedBody::cuttable_lag() const {
    std::lock_guard lock(mutex_);
    std::size_t front = 0;
    for (const Reader* reader : readers_)
        if (!reader->cut_) front = std::max(front, reader->cursor_);
    std::size_t lag = 0;
    for (const Reader* reader : readers_) {
        // One that keeps pace with the front is never cut for memory.
        if (reader->cut_ || reader->cursor_ + kLead >= front) continue;
        lag = std::max(lag, committed_ - reader->cursor_);
    }
    return lag;
}

bool SharedBody::cut_furthest_behind() {
    std::lock_guard lock(mutex_);
    std::size_t front = 0;
    for (const Reader* reader : readers_)
        if (!reader->cut_) front = std::max(front, reader->cursor_);
    Reader* furthest = nullptr;
    for (Reader* reader : readers_) {
        if (reader->cut_ || reader->cursor_ + kLead >= front) continue;
        if (!furthest || reader->cursor_ < furthest->cursor_) furthest = reader;
    }
    if (!furthest) return false;
    furthest->cut();
    // What only it held goes now, within `retain` too: the budget needs it.
    std::size_t lowest = committed_;
    for (const Reader* reader : readers_)
        if (!reader->cut_) lowest = std::min(lowest, reader->cursor_);
    while (blocks_.size() > 1 && blocks_.front().at + blocks_.front().block->size <= lowest) {
        base_ += blocks_.front().block->size;
        blocks_.pop_front();
    }
    return true;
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
    std::lock_guard lock(body_->mutex_);
    body_->readers_.erase(self_);
    body_->trim();
    body_->producer_wake_.try_send(error_code{});
}

SharedBody::Reader::Next SharedBody::Reader::next(std::size_t max_bytes, std::size_t max_pieces) {
    std::lock_guard lock(body_->mutex_);
    Next out;
    if (cut_ || body_->end_ == End::failed) {
        out.cut = true;
        return out;
    }
    const auto& blocks = body_->blocks_;
    // The block that holds the cursor: the last one that starts at or before it.
    auto it = std::upper_bound(blocks.begin(), blocks.end(), cursor_,
                               [](std::size_t at, const Held& held) { return at < held.at; });
    std::size_t at = cursor_;
    const std::size_t end = std::min(body_->committed_, cursor_ + max_bytes);
    if (at < end) --it;
    while (at < end && out.buffers.size() < max_pieces) {
        const std::size_t offset = at - it->at;
        const std::size_t n = std::min(it->block->size - offset, end - at);
        out.buffers.emplace_back(it->block->bytes.get() + offset, n);
        out.hold.push_back(it->block);
        at += n;
        ++it;
    }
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

// The budget.

bool BodyBudget::try_take(std::size_t n) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (held + n > capacity_) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

bool BodyBudget::take_or_cut(std::size_t n) {
    if (try_take(n)) return true;
    // Each round cuts one reader; there are never more readers than bodies can hold.
    for (int round = 0; round < 100'000; ++round) {
        std::vector<std::shared_ptr<SharedBody>> bodies;
        {
            std::lock_guard lock(mutex_);
            bodies.reserve(bodies_.size());
            for (const auto& entry : bodies_)
                if (auto body = entry.weak.lock()) bodies.push_back(std::move(body));
        }
        SharedBody* furthest = nullptr;
        std::size_t lag = 0;
        for (const auto& body : bodies) {
            const std::size_t its = body->cuttable_lag();
            if (its > lag) lag = its, furthest = body.get();
        }
        if (!furthest || !furthest->cut_furthest_behind()) return try_take(n);
        cuts_.fetch_add(1, std::memory_order_relaxed);
        if (try_take(n)) return true;
    }
    return try_take(n);
}

void BodyBudget::give_back(std::size_t n) noexcept {
    held_.fetch_sub(n, std::memory_order_relaxed);
    if (!anyone_waits_.load(std::memory_order_acquire)) return;
    std::vector<std::weak_ptr<SharedBody>> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waiting_);
        anyone_waits_.store(false, std::memory_order_release);
    }
    // Outside the lock: a body released here may be the last of its kind, and leave.
    for (auto& weak : waiting)
        if (auto body = weak.lock()) body->wake_producer();
}

BodyBudget::Place BodyBudget::enter(const std::shared_ptr<SharedBody>& body) {
    std::lock_guard lock(mutex_);
    return bodies_.insert(bodies_.end(), Entry{body.get(), body});
}

void BodyBudget::leave(Place place) {
    std::lock_guard lock(mutex_);
    bodies_.erase(place);
}

void BodyBudget::wait_for_room(const std::shared_ptr<SharedBody>& body) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(body);
    anyone_waits_.store(true, std::memory_order_release);
}

}  // namespace inflight::proxy
