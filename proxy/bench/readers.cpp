// Readers for proxy/bench/run's large answers: N clients ask one server for one target, each on
// a thread of its own with a blocking socket, and each says when its first byte and its last
// came, in milliseconds from one moment: the release of the origin's gate when one is given
// (sent here, right after that moment), otherwise the start. A benchmark's tool, not a test.
//
//   inflight-bench-readers PORT TARGET CLIENTS [--stagger-ms S] [--release PORT PATH]
//                          [--hold-ms H]
//
// Prints "CLIENT first_ms last_ms bytes" per client. With --stagger-ms, client i starts S ms
// after client i-1; with --release, the gate is opened H ms (default 2000) after every request
// was sent, long enough for each to reach the server and join.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
}

struct Result {
    Clock::time_point first{};
    Clock::time_point last{};
    std::size_t bytes = 0;
    bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s PORT TARGET CLIENTS [--stagger-ms S] [--release PORT PATH] "
                     "[--hold-ms H]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string target = argv[2];
    const int clients = std::atoi(argv[3]);
    int stagger_ms = 0;
    int release_port = 0;
    std::string release_path;
    int hold_ms = 2000;
    for (int i = 4; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--stagger-ms" && i + 1 < argc) {
            stagger_ms = std::atoi(argv[++i]);
        } else if (name == "--release" && i + 2 < argc) {
            release_port = std::atoi(argv[++i]);
            release_path = argv[++i];
        } else if (name == "--hold-ms" && i + 1 < argc) {
            hold_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    std::vector<Result> results(static_cast<std::size_t>(clients));
    std::atomic<int> sent{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i * stagger_ms));
            Result& result = results[static_cast<std::size_t>(i)];
            const int fd = connect_to(port);
            if (fd < 0 || !send_all(fd, request(target))) {
                sent.fetch_add(1);
                if (fd >= 0) close(fd);
                return;
            }
            sent.fetch_add(1);
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    result.ok = n == 0;
                    break;
                }
                const auto now = Clock::now();
                if (result.bytes == 0) result.first = now;
                result.last = now;
                result.bytes += static_cast<std::size_t>(n);
            }
            close(fd);
        });
    }
    auto origin = start;
    if (release_port != 0) {
        while (sent.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        origin = Clock::now();
        const int fd = connect_to(release_port);
        if (fd < 0 || !send_all(fd, request(release_path))) {
            std::fprintf(stderr, "cannot open the gate\n");
            return 1;
        }
        char sink[4096];
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
    }
    for (auto& t : threads) t.join();
    auto ms = [origin](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - origin).count();
    };
    for (const auto& r : results)
        std::printf("CLIENT %.3f %.3f %zu %d\n", r.bytes ? ms(r.first) : -1.0,
                    r.bytes ? ms(r.last) : -1.0, r.bytes, r.ok ? 1 : 0);
    return 0;
}
