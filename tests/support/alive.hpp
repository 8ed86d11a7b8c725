#pragma once

#include <memory>
#include <utility>

namespace inflight::test_support {

// Counts the live instances that share one counter: put one in a coroutine frame to prove that
// the frame is destroyed.
class Alive {
public:
    explicit Alive(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() { --*count_; }

private:
    std::shared_ptr<int> count_;
};

}  // namespace inflight::test_support
