#pragma once

#include "client/own_answers.hpp"
#include "handler/handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace inflight::proxy {

/// What `serve_request` asks of the session whose client waits: how it bounds and ends that
/// wait. A session's type has these members (the HTTP/1.1 connection and the HTTP/2 stream each
/// have their own):
///
/// - `void alone()`: the request goes upstream by itself, bounded by the handler's own time-out,
///   so the session's own bound stands aside;
/// - `void begin_wait(std::chrono::steady_clock::time_point deadline)`: the client waits for a
///   coalesced answer until `deadline`, and the session watches it;
/// - `boost::asio::cancellation_slot slot()`: ends that wait when the client leaves or its time
///   runs out;
/// - `void end_wait()`: the wait is over, however it ended;
/// - `bool left() const`, `bool timed_out() const`: why the wait was ended early.
template <class Waiter>
concept ClientWaiter = requires(Waiter& waiter, std::chrono::steady_clock::time_point at) {
    waiter.alone();
    waiter.begin_wait(at);
    waiter.slot();
    waiter.end_wait();
    { waiter.left() } -> std::convertible_to<bool>;
    { waiter.timed_out() } -> std::convertible_to<bool>;
};

/// Turns one request into its answer through `handler`, the same way whatever protocol the
/// client speaks: the proxy's own answer (the health path), a request that goes through alone,
/// one whose key is remembered as unshareable, or a wait for a coalesced answer, which ends with
/// the answer, the client time-out (504) or the client's leaving (nothing: no one to answer). A
/// coalesced answer that is not this client's to share (private, another Vary) is fetched for it
/// alone, within what is left of its time. `fetched` says whether this request started the
/// fetch it waited on.
template <ClientWaiter Waiter>
boost::asio::awaitable<std::optional<Answer>> serve_request(
    Handler& handler, std::shared_ptr<const Settings> settings, const Request& request,
    const RequestContext& context, Waiter& waiter) {
    const Settings& options = *settings;
    if (auto local = handler.answer_here(options, request)) co_return std::move(*local);
    if (!handler.is_coalescible(options, request)) {
        waiter.alone();
        auto passing = handler.pass_through(options, request, context);
        co_return co_await std::move(passing);
    }
    if (auto remembered = handler.remembered_unshared(options, request, context)) {
        // Its answers go to one client each: waiting on another's fetch would only delay it.
        waiter.alone();
        auto passing = handler.pass_remembered(options, request, context, std::move(*remembered));
        co_return co_await std::move(passing);
    }
    // The wait ends with the answer, the client's deadline or its leaving; the fetch goes on for
    // its other clients.
    const auto deadline = std::chrono::steady_clock::now() + options.client_timeout;
    waiter.begin_wait(deadline);
    bool fetched = false;
    // A copy: `options` refers into the settings, which must outlive the call's completion.
    auto call = handler.async_coalesce(
        settings, request, context, fetched,
        boost::asio::bind_cancellation_slot(waiter.slot(),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
    auto [error, outcome] = co_await std::move(call);
    waiter.end_wait();
    const Route route = fetched ? Route::fetched : Route::joined;
    // The map call ends with an exception when it was cancelled.
    if (error && waiter.left()) co_return std::nullopt;
    if (error && waiter.timed_out())
        co_return Answer{make_text_response(504, std::string(kClientDeadlineBody)), route};
    if (auto delivered =
            handler.deliver(options, request, context, route, std::move(error), std::move(outcome)))
        co_return std::move(*delivered);
    auto alone = handler.pass_through(options, request, context, deadline);
    co_return co_await std::move(alone);
}

}  // namespace inflight::proxy
