#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "inflight/asio/detail/flight.hpp"
#include "inflight/map/fetch_outcome.hpp"

namespace inflight::asio::detail {

// The outcome handed with an exception, which nobody may read: the completion signature has a
// value in second place whatever happens.
template <class Outcome>
Outcome placeholder_outcome() {
    using T = typename Outcome::value_type;
    using E = typename Outcome::error_type;
    if constexpr (std::is_default_constructible_v<T>) {
        return Outcome::success(T{});
    } else {
        static_assert(std::is_default_constructible_v<E>,
                      "a call that completes with an exception still passes an outcome, so T "
                      "or E must be default-constructible");
        return Outcome::failure(std::make_shared<const E>());
    }
}

// A waiter around one caller's completion handler. It keeps the handler's executor busy while it
// waits (an io_context's run() does not return under a pending call), connects the handler's
// cancellation slot, and completes on that executor, never on the thread that finished the fetch.
template <class Outcome, class Handler, class FallbackExecutor>
class HandlerWaiter final
    : public Waiter<Outcome>,
      public std::enable_shared_from_this<HandlerWaiter<Outcome, Handler, FallbackExecutor>> {
    using HandlerExecutor = ::boost::asio::associated_executor_t<Handler, FallbackExecutor>;
    using WorkExecutor = std::decay_t<decltype(::boost::asio::prefer(
        std::declval<const HandlerExecutor&>(),
        ::boost::asio::execution::outstanding_work.tracked))>;

public:
    HandlerWaiter(Handler handler, const FallbackExecutor& fallback)
        : handler_(std::move(handler)),
          work_(::boost::asio::prefer(::boost::asio::get_associated_executor(handler_, fallback),
                                      ::boost::asio::execution::outstanding_work.tracked)),
          slot_(::boost::asio::get_associated_cancellation_slot(handler_)) {}

    // Installs the cancellation handler, before the waiter is registered anywhere, so that a
    // completion clearing the slot on another thread never races with installing it.
    void connect_cancellation() {
        if (slot_.is_connected()) slot_.template emplace<Canceller>(this->weak_from_this());
    }

    void complete(std::exception_ptr error, std::optional<Outcome> outcome, bool defer) override {
        // The handler's signature always carries an outcome: beside an exception, a placeholder.
        Outcome delivered = outcome ? std::move(*outcome) : placeholder_outcome<Outcome>();
        inflight::detail::OutcomeRole::set(delivered, this->role());
        auto invoke = [self = this->shared_from_this(), error = std::move(error),
                       delivered = std::move(delivered)]() mutable {
            self->invoke(std::move(error), std::move(delivered));
        };
        if (defer) {
            ::boost::asio::post(work_, std::move(invoke));
        } else {
            ::boost::asio::dispatch(work_, std::move(invoke));
        }
    }

    void complete_here(std::exception_ptr error) override {
        Outcome placeholder = placeholder_outcome<Outcome>();
        inflight::detail::OutcomeRole::set(placeholder, this->role());
        invoke(std::move(error), std::move(placeholder));
    }

private:
    // Runs on the handler's executor (complete_here aside). The slot is cleared there too: Asio
    // wants a slot touched only from the executor of the operation that uses it.
    void invoke(std::exception_ptr error, Outcome outcome) {
        if (slot_.is_connected()) slot_.clear();
        Handler handler = std::move(handler_);
        WorkExecutor work = std::move(work_);  // released once the handler has run
        this->note_handler_called();
        std::move(handler)(std::move(error), std::move(outcome));
    }

    // Sits in the caller's cancellation slot. Any cancellation type lets the caller leave: its
    // leaving has no effect on the fetch, which runs on for the others.
    struct Canceller {
        explicit Canceller(std::weak_ptr<HandlerWaiter> w) noexcept : waiter(std::move(w)) {}

        std::weak_ptr<HandlerWaiter> waiter;

        void operator()(::boost::asio::cancellation_type type) const {
            if (type == ::boost::asio::cancellation_type::none) return;
            if (auto self = waiter.lock()) {
                self->withdraw(std::make_exception_ptr(
                    ::boost::system::system_error(::boost::asio::error::operation_aborted)));
            }
        }
    };

    Handler handler_;
    WorkExecutor work_;
    ::boost::asio::cancellation_slot slot_;
};

}  // namespace inflight::asio::detail
