#pragma once
// The map the proxy coalesces with, and the outcome types it yields, in one place.

#include "temporary_inflight_map.hpp"
#include "upstream.hpp"

#include <memory>

namespace inflight::proxy {

using Response = std::shared_ptr<const UpstreamResponse>;
using CoalescingMap = asio::temporary::InflightMap<ProxyError, Response>;
using FetchResult = asio::temporary::FetchResult<ProxyError, Response>;
using FetchOutcome = asio::temporary::FetchOutcome<ProxyError, Response>;

}  // namespace inflight::proxy
