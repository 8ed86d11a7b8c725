#pragma once
// The map the proxy coalesces with, and the outcome types it yields, in one place.

#include "answer/prepared_response.hpp"
#include "inflight/asio/inflight_map.hpp"
#include "upstream/upstream.hpp"

#include <memory>

namespace inflight::proxy {

/// One upstream response, serialised once and shared read-only by every client of the fetch
/// that produced it.
using Response = std::shared_ptr<const PreparedResponse>;
using CoalescingMap = asio::InflightMap<ProxyError, Response>;
using FetchResult = inflight::FetchResult<ProxyError, Response>;
using FetchOutcome = inflight::FetchOutcome<ProxyError, Response>;

}  // namespace inflight::proxy
