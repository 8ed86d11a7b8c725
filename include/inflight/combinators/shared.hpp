#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "inflight/runtime/detail/owned_frame.hpp"
#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/detail/waiter_list.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::combinators {

/// Thrown to the waiters of a shared computation that can never finish because the runtime
/// that drives it stopped running (its `block_on` returned, or it shut down) before it ended.
class ComputationLost : public std::runtime_error {
public:
    ComputationLost()
        : std::runtime_error(
              "shared computation lost: the runtime it was waiting on stopped running before it "
              "finished") {}
};

template <class T>
class Shared;

namespace detail {

namespace rt = inflight::runtime::detail;

// The computation behind every handle of one Shared<T>, its stored outcome and its waiters.
//
// The computation is started inline by the first wait, and afterwards resumed only through this
// driver, by what it waits for (its timer, its I/O), on the runtime where it first suspended. When
// it ends, the outcome is stored once and the waiters are woken: the one that drove it to its end
// takes the outcome directly, the others are scheduled on their own runtimes.
//
// Two counts: handles_ (the Shared handles, which own the computation and the outcome) and the
// driver's references (the memory: the handles together hold one, every pending wake another).
template <class T>
class SharedState final : public rt::Driver {
public:
    enum class Phase {
        not_started,  // no wait has come yet
        running,      // started; suspended or being driven
        finished,     // ended with a value
        aborted,      // ended with an exception, or lost with its runtime
        released,     // the last handle is gone; computation and value are destroyed
    };

    // `convert` (stateless) turns the computation's result into the stored outcome, once, when
    // it ends; so an adapting step needs no coroutine frame of its own.
    template <class S, class Convert>
    SharedState(runtime::Task<S> computation, Convert) noexcept
        : computation_(computation.release()), take_result_([](std::coroutine_handle<> root) {
              using Frame = std::coroutine_handle<typename runtime::Task<S>::promise_type>;
              return T(
                  Convert{}(std::move(Frame::from_address(root.address()).promise().stored())));
          }) {}

    // Only a holder copies a handle, so the count never rises from zero and needs no lock.
    void add_handle() noexcept { handles_.fetch_add(1, std::memory_order_relaxed); }

    // The last release destroys under the lock; the others only count down.
    void release_handle() noexcept {
        const std::size_t before = handles_.fetch_sub(1, std::memory_order_acq_rel);
        assert(before > 0);
        if (before != 1) return;
        {
            Remains dying;
            std::lock_guard lock(mutex_);
            release_locked(dying);
        }
        release();  // the handles' reference; a pending wake may hold another
    }

    bool is_done() const noexcept { return done_.load(std::memory_order_acquire); }

    // Told once, under this state's lock, when the computation ends (finishes, aborts or is
    // lost), whoever waits or not: the map that holds the computation, so that its entry goes
    // at once. True when the observer gave up a handle of its own, which the ending thread
    // releases after the lock.
    using EndHook = bool (*)(void* observer, SharedState* state) noexcept;

    // By the computation's creator, which becomes its owner, before the state is shared with
    // anybody (so without the lock, which the creator may not take under its own). `tag` is a
    // word of the observer's that never changes (which of its locks guards `key`, say).
    void observe_end(EndHook hook, void* observer, const void* key,
                     std::uint32_t tag = 0) noexcept {
        end_hook_ = hook;
        end_observer_ = observer;
        observer_key_ = key;
        observer_tag_ = tag;
        owner_ = observer;
    }
    // True once the observer has given up its handle when told of the end: its record of this
    // computation (the map's entry) is gone. False may also mean not yet seen.
    bool observer_let_go() const noexcept {
        return observer_let_go_.load(std::memory_order_acquire);
    }
    // The tag given to observe_end; read without any lock.
    std::uint32_t observer_tag() const noexcept { return observer_tag_; }
    // Before the state is shared, as observe_end: the observer is also told, once and after this
    // state's lock, when a waiter's drive first leaves the computation suspended, so that it
    // outlives the step that started it (unless the observer stopped observing by then).
    void observe_suspension(EndHook hook) noexcept { suspension_hook_ = hook; }
    // The observer first given to observe_end, for good (null without one). Set before the
    // state is shared, then only read.
    void* owner() const noexcept { return owner_; }

    // Before the state is shared, as observe_end: every waiter of this computation is a
    // ConsumingWait that can take a lost computation over (see ConsumingWait::on_loss). When the
    // computation is lost, those with a retry get it on their own runtimes instead of being
    // resumed with the loss.
    void let_waiters_take_over() noexcept { waiters_take_over_ = true; }
    // The observer is told nothing more once this returns, even when the computation is ending
    // on another thread at that moment.
    void stop_observing() noexcept {
        std::lock_guard lock(mutex_);
        end_observer_ = nullptr;
    }
    // The observer's own record of where it holds the computation; read and written only under
    // the observer's lock (its hook may meanwhile hold this state's).
    const void* observer_key() const noexcept { return observer_key_; }
    void forget_observer_key() noexcept { observer_key_ = nullptr; }

    // Registers `node` for the coroutine `awaiter` and, if the computation has not started,
    // drives it now. False: the outcome is ready and the awaiter must not suspend.
    bool wait(rt::WaiterNode& node, rt::Resumable awaiter) {
        rt::WakeTarget::require_runtime();
        std::unique_lock lock(mutex_);
        if (phase_ == Phase::finished || phase_ == Phase::aborted) return false;
        if (phase_ != Phase::not_started) {
            node.target = rt::WakeTarget::capture(awaiter);
            waiters_.push_back(node);
            return true;
        }
        // The driving waiter's target is captured only if the drive leaves the computation
        // suspended: until the drive returns, nothing can end it or wake the waiters.
        waiters_.push_back(node);
        phase_ = Phase::running;
        driving_ = true;
        lock.unlock();
        return !drive(root_, &node, awaiter);
    }

    // True when `node` was still registered: no wake will come for it.
    bool withdraw(rt::WaiterNode& node) noexcept {
        std::lock_guard lock(mutex_);
        const bool registered = node.linked();
        waiters_.remove(node);
        return registered;
    }

    // True for the first caller only, once the computation has ended: so that one observer of
    // many accounts for the ending. Loads first, so the later callers write nothing.
    bool claim_end() noexcept {
        return is_done() && !end_claimed_.load(std::memory_order_relaxed) &&
               !end_claimed_.exchange(true, std::memory_order_relaxed);
    }

    // Precondition for the three readers: is_done(), and the caller holds a handle.
    T copy_outcome() const {
        rethrow_if_aborted();
        return *value_;
    }

    // Consumes the caller's handle: the last handle takes the stored value itself.
    T take_outcome() {
        // While another handle lives, the ended phase and the value stay as they are (only the
        // last release changes them), so a copy needs no lock. Each of a fetch's many waiters
        // comes here in turn.
        if (phase_ == Phase::finished && handles_.load(std::memory_order_acquire) > 1) {
            return copy_and_release();
        }
        std::optional<T> taken;
        std::exception_ptr error;
        {
            Remains dying;
            std::unique_lock lock(mutex_);
            if (phase_ == Phase::aborted) {
                error = error_;
                if (handles_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
                    lock.unlock();
                    std::rethrow_exception(error);
                }
                release_locked(dying);
            } else if (handles_.load(std::memory_order_acquire) == 1 && !driving_) {
                // Read under the lock: a count of one is this caller's own handle, and nobody
                // can copy it meanwhile. A count above one may fall as others release; then
                // this copies, which is merely the cautious choice.
                taken.emplace(std::move(*value_));
                handles_.store(0, std::memory_order_relaxed);
                release_locked(dying);
            } else {
                lock.unlock();
                return copy_and_release();
            }
        }
        release();  // this was the last handle
        if (error) std::rethrow_exception(error);
        return std::move(*taken);
    }

    const T* peek() const {
        if (!is_done()) return nullptr;
        rethrow_if_aborted();
        return &*value_;
    }

    void resume_parked(rt::Resumable parked) override {
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::running) return;  // ended, lost or released: a stale wake
            // Every wake comes back to the home's run loop, which drives nothing else meanwhile:
            // a wake arriving during a drive would be dropped, and the computation never resumed.
            assert(!driving_ && "a shared computation was woken while it was being driven");
            if (driving_) return;
            driving_ = true;
        }
        drive(parked, nullptr, {});
    }

    void lost() noexcept override {
        std::vector<rt::WakeTarget> woken;
        bool give_back = false;
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::running) return;
            // Only a home that is not running loses a computation, and drives run on that home's
            // loop: losing one in a drive would leave its driving waiter without an outcome.
            assert(!driving_ && "a shared computation was lost while it was being driven");
            error_ = std::make_exception_ptr(ComputationLost());
            phase_ = Phase::aborted;
            done_.store(true, std::memory_order_release);
            woken = waiters_take_over_ ? send_back_locked() : waiters_.take_all();
            give_back = tell_end_locked();
        }
        if (give_back) release_handle();
        // An empty target is a driving waiter's, which sees the loss when its drive returns.
        for (rt::WakeTarget& target : woken) {
            if (target) target.wake();
        }
    }

private:
    // The copy for a handle that is not the last; the handle goes whatever the copy does: a
    // copy that throws must not keep the computation and its value alive for ever.
    T copy_and_release() {
        struct ReleaseOnExit {
            SharedState* state;
            ~ReleaseOnExit() { state->release_handle(); }
        } release_on_exit{this};
        return *value_;
    }

    // What a release leaves to destroy once the lock is gone: destroying a frame runs
    // destructors that may call back in.
    struct Remains {
        rt::OwnedFrame<> computation;
        std::optional<T> value;
    };

    // Moves the computation and the value into `out`, or leaves them to the running drive.
    void release_locked(Remains& out) noexcept {
        if (driving_) {
            orphaned_ = true;  // the driver destroys them when its drive returns
            return;
        }
        move_out_locked(out);
    }

    void move_out_locked(Remains& out) noexcept {
        phase_ = Phase::released;
        out.computation = std::move(computation_);
        if (value_) {
            out.value.emplace(std::move(*value_));
            value_.reset();
        }
    }

    // Defined with ConsumingWait, below.
    std::vector<rt::WakeTarget> send_back_locked();

    bool tell_end_locked() noexcept {
        if (!end_observer_) return false;
        const bool gave_up = end_hook_(std::exchange(end_observer_, nullptr), this);
        if (gave_up) observer_let_go_.store(true, std::memory_order_release);
        return gave_up;
    }

    void rethrow_if_aborted() const {
        if (phase_ == Phase::aborted) std::rethrow_exception(error_);
    }

    // Runs the computation from `resume_at` until it suspends or ends. `self` is the waiter that
    // is driving inline (the coroutine `awaiter`), or null for a wake. True when `self` must not
    // suspend: the computation ended and `self` was left out of the wake-up, to take the outcome
    // directly, or it was lost meanwhile. Otherwise `self` gets its target here.
    // Precondition: driving_ was set under the lock by the caller, which keeps this state alive
    // throughout (a waiter's handle, or the reference that a wake holds).
    bool drive(rt::Resumable resume_at, rt::WaiterNode* self, rt::Resumable awaiter) {
        {
            rt::DriverScope scope(this);
            resume_at.resume();
        }
        std::vector<rt::WakeTarget> woken;
        Remains dying;
        bool ended = false;
        bool give_back = false;
        void* tell_suspension = nullptr;  // the observer, when this drive first left it suspended
        {
            std::lock_guard lock(mutex_);
            driving_ = false;
            if (phase_ == Phase::running && root_.done()) {
                try {
                    value_.emplace(take_result_(root_));
                    phase_ = Phase::finished;
                } catch (...) {
                    error_ = std::current_exception();
                    phase_ = Phase::aborted;
                }
                done_.store(true, std::memory_order_release);
                ended = true;
                if (self) waiters_.remove(*self);
                woken = waiters_.take_all();
                give_back = tell_end_locked();
            } else if (self) {
                if (self->linked()) {
                    self->target = rt::WakeTarget::capture(awaiter);
                    if (suspension_hook_ && end_observer_ && !suspension_told_) {
                        suspension_told_ = true;
                        tell_suspension = end_observer_;
                    }
                } else {
                    ended = true;  // lost meanwhile: nothing will wake it
                }
            }
            if (orphaned_) move_out_locked(dying);
        }
        // The waiters (and whoever drives this: a waiter's handle or a wake's reference) keep
        // this state alive past the release of the observer's handle.
        if (give_back) release_handle();
        if (tell_suspension) suspension_hook_(tell_suspension, this);
        if (!ended) return false;
        // The first waiter of this thread's runtime goes on directly, before anything else runs.
        rt::WakeTarget* direct = nullptr;
        if (!self) {
            for (rt::WakeTarget& target : woken) {
                if (target.is_local_plain()) {
                    direct = &target;
                    break;
                }
            }
        }
        if (!woken.empty()) rt::WakeTarget::wake_all(woken.data(), woken.size(), direct);
        if (direct) {
            rt::DriverScope outside(nullptr);
            direct->resumable().resume();
        }
        return true;
    }

    mutable std::mutex mutex_;
    // Guarded by mutex_; once finished, only the last handle's release writes it again, so a
    // handle that is not the last may read it without the lock (take_outcome).
    Phase phase_ = Phase::not_started;
    std::atomic<bool> done_{false};         // phase_ is finished or aborted; read without the lock
    std::atomic<bool> end_claimed_{false};  // see claim_end
    std::atomic<bool> observer_let_go_{false};  // see observer_let_go
    bool driving_ = false;   // guarded by mutex_: a thread is inside the computation
    bool orphaned_ = false;  // guarded by mutex_: the last handle went during a drive
    // The Shared handles alive. Changed without the lock; whoever takes it to zero releases
    // under mutex_, and take_outcome reads it under mutex_ to decide who is last.
    std::atomic<std::size_t> handles_{1};
    rt::WaiterList waiters_;        // guarded by mutex_
    rt::OwnedFrame<> computation_;  // guarded by mutex_; destroyed with the last handle
    const std::coroutine_handle<> root_ = computation_.get();  // its frame, for the drives
    T (*const take_result_)(std::coroutine_handle<>);          // the ended computation's outcome
    std::optional<T> value_;          // written once, under mutex_, before done_ is set
    std::exception_ptr error_;        // written once, under mutex_, before done_ is set
    bool waiters_take_over_ = false;  // guarded by mutex_; see let_waiters_take_over
    bool suspension_told_ = false;    // guarded by mutex_; see observe_suspension
    std::uint32_t observer_tag_ = 0;  // see observe_end
    void* owner_ = nullptr;           // see owner()
    EndHook end_hook_ = nullptr;
    EndHook suspension_hook_ = nullptr;   // see observe_suspension
    void* end_observer_ = nullptr;        // guarded by mutex_; null: nobody to tell
    const void* observer_key_ = nullptr;  // guarded by the observer's own lock
};

template <class T>
class ConsumingWait;

// The state behind a handle, for the holder of a computation that observes its end.
template <class T>
struct SharedAccess {
    static SharedState<T>* state(const Shared<T>& handle) noexcept { return handle.state_; }
    // Gives the handle up without releasing it: whoever took it releases it later.
    static void disown(Shared<T>& handle) noexcept { handle.state_ = nullptr; }
};

}  // namespace detail

/// A copyable handle to a lazily started computation that many coroutines can wait on.
///
/// Creating a `Shared` does not start the computation; the first `co_await` on any handle starts
/// it inline, in the awaiter's own step, and from then on it is resumed by whatever it waits for,
/// on the runtime where it started, while that runtime runs: if its `block_on` returns (or it
/// shuts down) before the computation ends, the computation is lost, and every present and later
/// wait throws `ComputationLost`. It never runs twice and is never driven by two threads at
/// once. When it ends, the outcome is stored once and every waiter is resumed on its own runtime:
/// `co_await shared` yields a copy of the outcome, `co_await std::move(shared)` consumes the
/// handle and, if it was the last one, takes the stored outcome itself. Waiting on a finished
/// computation yields at once, without suspending. A computation that throws is aborted: every
/// present and later wait, and every peek, rethrows its exception.
///
/// Ownership: the handles own the computation's frame together; releasing the last handle
/// destroys it where it stands (with any timer or I/O wait it had pending) or destroys the stored
/// outcome. Destroying a suspended waiter withdraws its registration. Handles may be copied,
/// awaited and released from coroutines on different runtimes and threads.
template <class T>
class Shared {
public:
    /// Takes ownership of the computation without starting it.
    explicit Shared(runtime::Task<T> computation)
        : Shared(std::move(computation), [](T&& outcome) -> T&& { return std::move(outcome); }) {}

    /// The same for a computation yielding an `S`, which `convert` (a stateless callable, such
    /// as a lambda without captures) turns into the outcome once, when the computation ends.
    template <class S, class Convert>
    requires(std::is_empty_v<Convert>&& std::is_default_constructible_v<Convert>&&
                 std::is_convertible_v<std::invoke_result_t<Convert, S&&>, T>)
        Shared(runtime::Task<S> computation, Convert convert)
        : state_(new detail::SharedState<T>(std::move(computation), convert)) {}

    Shared(const Shared& other) noexcept : state_(other.state_) {
        if (state_) state_->add_handle();
    }
    Shared(Shared&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Shared() {
        if (state_) state_->release_handle();
    }

    /// True when the computation has ended (with a value or an exception).
    bool is_finished() const noexcept { return state_->is_done(); }

    /// Without waiting: the stored outcome if the computation has finished (valid while this
    /// handle lives), null if it has not; rethrows if it aborted.
    const T* peek() const { return state_->peek(); }

    /// Waits for the outcome and yields a copy of it. The wait counts as a handle of its own, so
    /// this handle may be destroyed (elsewhere) while the wait is parked.
    auto operator co_await() const& {
        state_->add_handle();
        return Awaiter<false>(state_);
    }
    /// Waits for the outcome and releases this handle; the last handle takes the stored outcome.
    auto operator co_await() && { return Awaiter<true>(std::exchange(state_, nullptr)); }

private:
    friend class detail::ConsumingWait<T>;
    friend struct detail::SharedAccess<T>;

    // Owns the handle it was given: a consuming awaiter the awaited one, the other a copy.
    template <bool Consume>
    class [[nodiscard]] Awaiter {
    public:
        explicit Awaiter(detail::SharedState<T>* state) noexcept : state_(state) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter() {
            if (registered_) state_->withdraw(node_);
            if (state_) state_->release_handle();
        }

        bool await_ready() const noexcept { return state_->is_done(); }
        bool await_suspend(runtime::detail::Resumable awaiter) {
            registered_ = state_->wait(node_, awaiter);
            return registered_;
        }
        T await_resume() {
            registered_ = false;  // every wake-up unlinks the node before resuming
            if constexpr (Consume) {
                return std::exchange(state_, nullptr)->take_outcome();
            } else {
                return state_->copy_outcome();
            }
        }

    private:
        detail::SharedState<T>* state_;
        runtime::detail::WaiterNode node_;
        bool registered_ = false;
    };

    detail::SharedState<T>* state_;  // counted in its handles_; null once moved from
};

namespace detail {

// The steps of `co_await std::move(shared)`, for an awaiter that embeds them (the map's call):
// it holds the handle it consumes, and can be moved until it is registered.
template <class T>
class ConsumingWait {
public:
    ConsumingWait() noexcept = default;
    ConsumingWait(ConsumingWait&& other) noexcept
        : node_(), state_(std::exchange(other.state_, nullptr)), retry_(other.retry_) {
        assert(!other.node_.linked() && "a registered wait stays where it is");
        if (!state_) node_.prev = other.node_.prev;  // the parked owner, if any
    }
    ConsumingWait& operator=(ConsumingWait&&) = delete;
    // Still holding the handle: the wait never ended, so it may still be registered.
    ~ConsumingWait() {
        if (state_) {
            state_->withdraw(node_);
            state_->release_handle();
        }
    }

    void hold(Shared<T> handle) noexcept {
        node_.prev = nullptr;
        state_ = std::exchange(handle.state_, nullptr);
    }
    // Until the wait holds a handle, its node keeps `owner` for it, so that a wait that will know
    // its owner from the computation's state (SharedState::owner) needs no word of its own.
    void park_owner(void* owner) noexcept {
        node_.prev = static_cast<runtime::detail::WaiterNode*>(owner);
    }
    // The parked owner before hold(), the held computation's owner from then on; null after take
    // or leave.
    void* owner() const noexcept {
        return state_ ? state_->owner() : static_cast<void*>(node_.prev);
    }
    // Whether it holds a handle: from hold() until take() or leave().
    bool holding() const noexcept { return state_ != nullptr; }
    bool ready() const noexcept { return state_->is_done(); }
    // False: the outcome is ready and the awaiter must not suspend.
    bool suspend(runtime::detail::Resumable awaiter) { return state_->wait(node_, awaiter); }
    // Every wake-up unlinks the node before resuming, so nothing is left to withdraw.
    T take() { return std::exchange(state_, nullptr)->take_outcome(); }

    // True when the wait was registered still: no wake will come for it.
    bool withdraw() noexcept { return state_->withdraw(node_); }
    // Leaves without the outcome: withdraws and releases the handle.
    void leave() noexcept {
        if (SharedState<T>* state = std::exchange(state_, nullptr)) {
            state->withdraw(node_);
            state->release_handle();
        }
    }
    // True when `handle` is a handle to the computation this wait holds.
    bool is_of(const Shared<T>& handle) const noexcept { return handle.state_ == state_; }
    // See SharedState::claim_end; for the held computation, or for `handle`'s.
    bool claim_end() noexcept { return state_->claim_end(); }
    static bool claim_end(const Shared<T>& handle) noexcept { return handle.state_->claim_end(); }
    // Precondition: the wait holds its handle, and the computation has ended.
    const T* peek() const { return state_->peek(); }
    // See SharedState::observer_let_go; for the held computation.
    bool observer_let_go() const noexcept { return state_->observer_let_go(); }

    // True when the held computation was lost with the runtime it waited on.
    bool is_lost() const noexcept {
        if (!state_ || !state_->is_done()) return false;
        try {
            (void)state_->peek();
        } catch (const ComputationLost&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // Where a lost computation sends this wait back, on the waiter's own runtime, instead of
    // resuming the waiter: `kind` gets this wait's Retry (see of) and takes the waiter back
    // with take_parked_waiter. Only for computations that let their waiters take over.
    void on_loss(const runtime::detail::RetryKind& kind) noexcept { retry_.set_kind(kind); }
    // Three bits of the owner's own, kept in the retry's word.
    std::uintptr_t flags() const noexcept {
        return retry_.word & runtime::detail::Retry::flag_bits;
    }
    void set_flags(std::uintptr_t flags) noexcept {
        assert((flags & ~runtime::detail::Retry::flag_bits) == 0);
        retry_.word = (retry_.word & ~runtime::detail::Retry::flag_bits) | flags;
    }
    static ConsumingWait& of(runtime::detail::Retry& retry) noexcept {
        return *reinterpret_cast<ConsumingWait*>(reinterpret_cast<char*>(&retry) -
                                                 offsetof(ConsumingWait, retry_));
    }
    // The waiter that the lost computation's wake would have resumed.
    runtime::detail::Resumable take_parked_waiter() noexcept {
        const runtime::detail::Resumable waiter = node_.target.resumable();
        node_.target = {};
        return waiter;
    }

private:
    friend class SharedState<T>;

    // A node of SharedState's list, for send_back_locked.
    static ConsumingWait& of(runtime::detail::WaiterNode& node) noexcept {
        return *reinterpret_cast<ConsumingWait*>(reinterpret_cast<char*>(&node) -
                                                 offsetof(ConsumingWait, node_));
    }

    runtime::detail::WaiterNode node_;
    SharedState<T>* state_ = nullptr;  // the handle this wait consumes
    runtime::detail::Retry retry_;     // see on_loss
};

// take_all for a lost computation whose waiters may take it over, under the state's lock: each
// wait with a retry gets the retry in place of its waiter's resumption, and keeps the waiter in
// its node for the retry to read back.
template <class T>
std::vector<rt::WakeTarget> SharedState<T>::send_back_locked() {
    std::vector<rt::WakeTarget> woken;
    for (rt::WaiterNode* node : waiters_.unlink_all()) {
        rt::WakeTarget target = std::move(node->target);
        ConsumingWait<T>& wait = ConsumingWait<T>::of(*node);
        if (target && wait.retry_.kind()) {
            node->target = rt::WakeTarget::keeping(target.redirect(rt::Resumable(wait.retry_)));
        }
        woken.push_back(std::move(target));
    }
    return woken;
}

}  // namespace detail

}  // namespace inflight::combinators
