#pragma once

#include "net/client_stream.hpp"
#include "net/origin_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace inflight::proxy {

/// The origin's side of a tunnel to a clear origin: the socket it switched on, moved onto the
/// client's loop.
struct PlainOrigin {
    using Stream = ClientSocket;
    ClientSocket socket;
    Stream& stream() noexcept { return socket; }
    ClientSocket& raw() noexcept { return socket; }
};

/// The clear origin's side of a tunnel over `socket`, which moves onto `executor`'s loop.
PlainOrigin plain_origin(boost::asio::ip::tcp::socket socket,
                         const ClientSocket::executor_type& executor);

/// The origin's side of a tunnel to an https origin: the TLS stream of the connection that
/// switched, read and written where it is (its state is bound to it), on the connection's loop,
/// which is the client's. The tunnel owns the connection (through its stream) while it runs.
struct TlsOrigin {
    using Stream = OriginTlsStream;
    std::shared_ptr<OriginTlsStream> tls;
    Stream& stream() noexcept { return *tls; }
    boost::asio::ip::tcp::socket& raw() noexcept { return stream().next_layer().socket(); }
};

/// What the server's shutdown needs of an open tunnel, whatever its two sides are.
class OpenTunnel {
public:
    /// Ends both directions now.
    virtual void close() noexcept = 0;

protected:
    ~OpenTunnel() = default;
};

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
///
/// The origin's side is `PlainOrigin` or `TlsOrigin`. To an https origin, the client's end of
/// stream is passed on as a close_notify in the same way, which ends the tunnel too: a TLS
/// stream that has said close_notify is not read again here.
template <class ClientStream, class Origin = PlainOrigin>
class Tunnel final : public OpenTunnel {
public:
    static constexpr std::size_t kBufferBytes = 16 * 1024;

    /// What the tunnel came to.
    struct Spliced {
        std::size_t to_client = 0;  // bytes written to the client
        std::size_t to_origin = 0;
        bool clean = false;  // both sides closed; not ended by a time-out, an error or close()
    };

    /// `origin` runs on `client`'s loop.
    Tunnel(ClientStream& client, Origin origin, std::chrono::milliseconds idle_timeout);
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    /// Runs the tunnel to its end; `to_origin` and `to_client` are bytes each side sent before
    /// the splice began, written first.
    boost::asio::awaitable<Spliced> run(std::string_view to_origin, std::string_view to_client);

    void close() noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    using OriginSocket = typename Origin::Stream;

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
    template <class To>
    boost::asio::awaitable<void> end_sending(To& to);
    boost::asio::awaitable<void> watch_idle();

    ClientStream& client_;
    Origin origin_;
    std::chrono::milliseconds idle_timeout_;
    boost::asio::steady_timer timer_;
    Clock::time_point last_moved_;
    bool ended_ = false;     // by a time-out, an error or close()
    bool tls_done_ = false;  // a TLS side was sent its close_notify: the tunnel is over
    Direction<ClientStream, OriginSocket> up_;    // client to origin
    Direction<OriginSocket, ClientStream> down_;  // origin to client
};

extern template class Tunnel<PlainClientStream, PlainOrigin>;
extern template class Tunnel<TlsClientStream, PlainOrigin>;
extern template class Tunnel<PlainClientStream, TlsOrigin>;
extern template class Tunnel<TlsClientStream, TlsOrigin>;

}  // namespace inflight::proxy
