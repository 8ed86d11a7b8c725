#include "inflight/tests/frame.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "inflight/runtime/builder.hpp"
#include "inflight/tests/checks.hpp"

namespace inflight::tests {

std::string scenario_url(std::string_view path) {
    std::string url = scenario_host;
    url += path;
    return url;
}

void run_scenario(ScenarioBody make_body) {
    runtime::Task<void> body = make_body();
    runtime::Builder builder = runtime::Builder::new_current_thread();
    builder.enable_io().enable_time();
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace(builder.build());
    } catch (const runtime::BuildError& error) {
        throw CheckFailure("Failed building the Runtime: " + std::string(error.what()));
    }
    // Locals go in reverse order: the runtime (and every task still held), the builder, the body.
    rt->block_on(body);
}

}  // namespace inflight::tests
