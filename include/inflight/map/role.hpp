#pragma once

namespace inflight {

/// What one caller did for the fetch whose outcome it received: started it (its factory was
/// invoked), or joined one that was held already.
enum class Role : unsigned char {
    started,
    joined,
};

}  // namespace inflight
