#pragma once

#include "net/client_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// Splices a client's connection and an upstream connection that switched protocols, both
/// ways, until both sides have closed or the tunnel is ended.
///
/// Each direction has one buffer of `kBufferBytes`: it reads only once what it read before has
/// been written, so a side that stops reading holds back the other's sender, never the proxy's
/// memory. The end of one side's stream is passed on as the end of what the other receives
/// (the other direction goes on); a reset, a failed write or `close()` ends both at once. The
/// idle time-out ends the tunnel when no byte moved either way for that long, or when one
/// write waited that long for its reader. All of it runs on the client connection's strand, as
/// does `close()`.
///
/// The client's side is its session's stream, clear or TLS (`net/client_stream.hpp`): over TLS
/// the client's bytes are decrypted and the origin's encrypted on their way through, and the
/// origin's end of stream is passed on as a close_notify, which ends the tunnel (the close_notify
/// is sent without waiting for the client's own, and nothing more of the client is read after
/// it); the client's close_notify is passed on as the end of what the origin receives.
template <class ClientStream>
class Tunnel {
public:
    static constexpr std::size_t kBufferBytes = 16 * 1024;

    /// What the tunnel came to.
    struct Spliced {
        std::size_t to_client = 0;  // bytes written to the client
        std::size_t to_origin = 0;
        bool clean = false;  // both sides closed; not ended by a time-out, an error or close()
    };

    /// `origin` moves onto `client`'s executor.
    Tunnel(ClientStream& client, boost::asio::ip::tcp::socket origin,
           std::chrono::milliseconds idle_timeout);
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    /// Runs the tunnel to its end; `to_origin` and `to_client` are bytes each side sent before
    /// the splice began, written first.
    boost::asio::awaitable<Spliced> run(std::string_view to_origin, std::string_view to_client);

    /// Ends both directions now.
    void close() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    using OriginSocket = ClientSocket;

    // One way through the tunnel.
    template <class From, class To>
    struct Direction {
        From& from;
        To& to;
        std::size_t moved = 0;
        Clock::time_point writing_since = Clock::time_point::max();  // a write waits
        std::array<char, kBufferBytes> buffer{};
    };

    template <class From, class To>
    boost::asio::awaitable<void> pump(Direction<From, To>& direction, std::string_view early);
    // Writes `bytes` on, bounded by the idle watch; false when the tunnel must end.
    template <class From, class To>
    boost::asio::awaitable<bool> pass_on(Direction<From, To>& direction, std::string_view bytes);
    // The end of what `to` receives, since its sender has no more.
    boost::asio::awaitable<void> end_sending(OriginSocket& to);
    boost::asio::awaitable<void> end_sending(ClientStream& to);
    boost::asio::awaitable<void> watch_idle();

    ClientStream& client_;
    OriginSocket origin_;
    std::chrono::milliseconds idle_timeout_;
    boost::asio::steady_timer timer_;
    Clock::time_point last_moved_;
    bool ended_ = false;        // by a time-out, an error or close()
    bool client_done_ = false;  // a TLS client was sent its close_notify: its side is over
    Direction<ClientStream, OriginSocket> up_;    // client to origin
    Direction<OriginSocket, ClientStream> down_;  // origin to client
};

extern template class Tunnel<PlainClientStream>;
extern template class Tunnel<TlsClientStream>;

}  // namespace inflight::proxy
