#pragma once
// The map the proxy coalesces with, and the outcome types it yields, in one place.

#include "answer/prepared_response.hpp"
#include "http/sharing.hpp"
#include "inflight/asio/inflight_map.hpp"
#include "ops/upstream_exchange.hpp"
#include "upstream/upstream.hpp"

#include <memory>
#include <optional>

namespace inflight::proxy {

/// One upstream response, serialised once and shared read-only by every client of the fetch
/// that produced it, with what the sharing rules judge it by: its header fields, the fields of
/// the request that fetched it as they went upstream (for Vary), and whether it belongs to that
/// request's client alone; and the exchange that fetched it, which the log records for the
/// request that started the fetch.
struct SharedAnswer {
    std::shared_ptr<const PreparedResponse> prepared;
    http::fields fields;
    http::fields request_fields;
    PrivateAnswer why_private = PrivateAnswer::no;
    std::optional<UpstreamExchange> upstream;
};
using Response = std::shared_ptr<const SharedAnswer>;
using CoalescingMap = asio::InflightMap<ProxyError, Response>;
using FetchResult = inflight::FetchResult<ProxyError, Response>;
using FetchOutcome = inflight::FetchOutcome<ProxyError, Response>;

}  // namespace inflight::proxy
