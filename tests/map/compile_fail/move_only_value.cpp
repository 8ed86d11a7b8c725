// Must not compile: a map whose value type cannot be copied. Every caller receives its own copy
// of the value, so the map refuses such a type and says what to use instead. Built by CTest only.
#include <memory>

#include "inflight/map/inflight_map.hpp"

struct Error {};

#ifdef INFLIGHT_COPYABLE_VALUE
using Value = std::shared_ptr<const int>;  // the control: the same code with the advised type
#else
using Value = std::unique_ptr<int>;
#endif

int main() {
    inflight::InflightMap<Error, Value> map;
    return static_cast<int>(map.stats().calls + sizeof(inflight::FetchOutcome<Error, Value>));
}
