/*
 * Waits for real pipes to become readable or writable through the runtime's I/O driver. The tests
 * cover a wake-up caused by a write, the error when the driver is not enabled, and a runtime that
 * shuts down with a wait still pending. The coroutines only borrow descriptors that a `Pipe` owns,
 * so the pipe must stay open until their waits are over.
 */
#include "inflight/runtime/readiness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Waiting first matters: reading an empty pipe would block the only thread, and the writer could
// never run.
Task<char> read_when_ready(int fd) {
    co_await readable(fd);
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    co_return c;
}

// The delay lets the reader suspend on the empty pipe, so that the write is what wakes it.
Task<void> write_later(int fd) {
    co_await sleep(5ms);
    co_await writable(fd);
    EXPECT_EQ(::write(fd, "x", 1), 1);
}

Task<char> pipe_round_trip(Pipe& p) {
    auto reader = spawn(read_when_ready(p.fds[0]));
    auto writer = spawn(write_later(p.fds[1]));
    co_await std::move(writer);
    co_return co_await std::move(reader);
}

TEST(Readiness, AReaderWakesWhenThePipeIsWritten) {
    auto rt = Builder::new_current_thread().enable_all().build();
    Pipe p;
    EXPECT_EQ(rt.block_on(pipe_round_trip(p)), 'x');
}

// The timer driver alone is not enough; the error thrown by the wait comes out of `block_on`.
TEST(Readiness, WithoutTheIoDriverIsAClearError) {
    auto rt = Builder::new_current_thread().enable_time().build();
    Pipe p;
    try {
        rt.block_on(read_when_ready(p.fds[0]));
        FAIL() << "expected an error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("enable_io()"), std::string::npos) << e.what();
    }
}

// Returning drops the handle, which detaches the reader and leaves its wait pending when
// `block_on` ends.
Task<void> spawn_reader(int fd) {
    auto handle = spawn(read_when_ready(fd));
    co_await sleep(1ms);  // the reader is now registered with epoll
}

TEST(Readiness, ShutdownWithdrawsAPendingWait) {
    Pipe p;
    {
        auto rt = Builder::new_current_thread().enable_all().build();
        rt.block_on(spawn_reader(p.fds[0]));
    }
    // A new runtime can wait on the same descriptor: the old registration is gone.
    auto rt = Builder::new_current_thread().enable_all().build();
    // Written once the first runtime is gone, so its reader cannot have taken the byte.
    EXPECT_EQ(::write(p.fds[1], "y", 1), 1);
    EXPECT_EQ(rt.block_on(read_when_ready(p.fds[0])), 'y');
}

}  // namespace
}  // namespace inflight::runtime
