// The shared behaviour cases on the Asio map.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "behaviour/behaviour_cases.hpp"
#include "inflight/asio/inflight_map.hpp"

namespace inflight::behaviour {
namespace {

namespace net = ::boost::asio;

// Every call of a round is made before the io_context runs; a fetch starts only once the call
// that started it has returned, so the round's other calls have joined it by then.
class AsioDriver final : public Driver {
public:
    std::vector<std::string> run(const Round& round) override {
        std::vector<std::string> results(round.size());
        for (std::size_t i = 0; i < round.size(); ++i) {
            map_.async_get_or_fetch(
                round[i].url, Factory(&round[i]),
                [&results, i](std::exception_ptr error, FetchOutcome<Error> outcome) {
                    if (!error) {
                        results[i] = describe(outcome);
                        return;
                    }
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        results[i] = describe(e);
                    }
                });
        }
        io_.restart();
        io_.run();
        return results;
    }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }
    MapStats stats() override { return map_.stats(); }

private:
    static net::awaitable<FetchResult<Error>> fetch(const Call* call) {
        co_return result_of(*call);
    }
    struct Factory {
        explicit Factory(const Call* c) : call(c) {}
        const Call* call;
        net::awaitable<FetchResult<Error>> operator()() && { return fetch(call); }
    };

    net::io_context io_;
    asio::InflightMap<Error> map_{io_.get_executor()};
};

TEST(Behaviour, TheAsioMapPassesEveryCase) {
    check_every_case([] { return std::make_unique<AsioDriver>(); });
}

}  // namespace
}  // namespace inflight::behaviour
