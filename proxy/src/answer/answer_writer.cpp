#include "answer/answer_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What one client's write takes from a shared body at once: everything ready, within these
// (a send gathers at most IOV_MAX buffers, and a bound keeps one write's time short).
constexpr std::size_t kMaxPiece = 4 * 1024 * 1024;
constexpr std::size_t kMaxPieces = 64;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes all of `buffers`: at once as far as the socket takes them, then asynchronously, each
// wait for the socket bounded by `timeout`. Adds what went out to `written`.
template <class Buffers>
asio::awaitable<error_code> write_all(PlainClientStream& stream, const Buffers& buffers,
                                      std::chrono::milliseconds timeout, std::size_t& written) {
    beast::buffers_suffix<Buffers> rest(buffers);
    error_code ec;
    // The client's socket is non-blocking: a full socket is no error here.
    std::size_t n = stream.socket().write_some(rest, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    written += n;
    rest.consume(n);
    while (!ec && asio::buffer_size(rest) > 0) {
        stream.expires_after(timeout);
        auto [write_ec, m] = co_await stream.async_write_some(rest, tuple_awaitable);
        ec = write_ec;
        written += m;
        rest.consume(m);
    }
    stream.expires_never();
    co_return ec;
}

// The same over TLS. The TLS stream encrypts one buffer per write, so small pieces (a head is
// many) are first gathered into one record's worth: each record then goes out whole, not one
// per piece. A piece of a record's size or more (a body's block) goes out as it lies, not copied
// first. `written` counts the clear bytes the stream took.
template <class Buffers>
asio::awaitable<error_code> write_all(TlsClientStream& stream, const Buffers& buffers,
                                      std::chrono::milliseconds timeout, std::size_t& written) {
    constexpr std::size_t kRecord = 16 * 1024;
    beast::buffers_suffix<Buffers> rest(buffers);
    std::vector<char> record;
    error_code ec;
    auto& tcp = tcp_layer(stream);
    while (!ec && asio::buffer_size(rest) > 0) {
        const asio::const_buffer first = *asio::buffer_sequence_begin(rest);
        if (first.size() >= kRecord) {
            tcp.expires_after(timeout);
            auto [write_ec, m] = co_await stream.async_write_some(first, tuple_awaitable);
            ec = write_ec;
            written += m;
            rest.consume(m);
            continue;
        }
        if (record.empty()) record.resize(std::min(kRecord, asio::buffer_size(rest)));
        const std::size_t size = asio::buffer_copy(asio::buffer(record), rest);
        std::size_t done = 0;
        while (!ec && done < size) {
            tcp.expires_after(timeout);
            auto [write_ec, m] = co_await stream.async_write_some(
                asio::buffer(record.data() + done, size - done), tuple_awaitable);
            ec = write_ec;
            done += m;
        }
        written += done;
        rest.consume(done);
    }
    tcp.expires_never();
    co_return ec;
}

}  // namespace

template <class Stream>
asio::awaitable<AnswerWritten> write_response(Stream& stream, const PreparedResponse& response,
                                              unsigned version, bool keep_alive,
                                              std::chrono::milliseconds timeout,
                                              std::string_view client_lines) {
    AnswerWritten out;
    if (!response.stream()) {
        const auto buffers = response.buffers(version, keep_alive, client_lines);
        out.ec = co_await write_all(stream, buffers, timeout, out.bytes);
        const std::size_t head = asio::buffer_size(buffers) - buffers.back().size();
        out.body_bytes = out.bytes > head ? out.bytes - head : 0;
        out.complete = !out.ec;
        out.keep_alive = keep_alive && out.complete;
        co_return out;
    }

    // Registered before the head goes out, so that the body's first bytes stay for this client.
    auto reader = SharedBody::reader(response.stream(), stream.get_executor());
    // Cut for falling too far behind: a write waiting on this client ends now, not at its
    // time-out. The hook runs on this strand and only while the reader lives (this call).
    reader->on_cut([&stream] { raw_socket(stream).cancel(); });
    const bool chunked = response.chunked(version);
    const bool keep = response.keeps_connection(version, keep_alive);
    const auto head = response.head_buffers(version, keep, client_lines);
    bool head_sent = false;

    std::vector<asio::const_buffer> pieces;
    char size_line[24];
    for (;;) {
        auto next = reader->next(kMaxPiece, kMaxPieces);
        if (next.cut) {
            // The body failed, or this client fell too far behind: the answer ends short, its
            // head out if nothing was.
            if (!head_sent) out.ec = co_await write_all(stream, head, timeout, out.bytes);
            co_return out;
        }
        // Everything ready goes in one send: the head with the first bytes, then each time
        // all the bytes that arrived while the last send went out.
        pieces.clear();
        if (!head_sent) pieces.assign(head.begin(), head.end());
        // What goes before the body's bytes in this send: the head, the chunk's size line.
        std::size_t before_body = head_sent ? 0 : asio::buffer_size(head);
        const std::size_t size = asio::buffer_size(next.buffers);
        if (size == 0 && !next.done) {
            // Nothing to add: the head goes alone, so that the client has it while it waits.
            if (!head_sent) {
                out.ec = co_await write_all(stream, pieces, timeout, out.bytes);
                if (out.ec) co_return out;
                head_sent = true;
            }
            co_await reader->wait();
            continue;
        }
        if (size > 0) {
            if (chunked) {
                const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
                pieces.emplace_back(size_line, static_cast<std::size_t>(n));
                before_body += static_cast<std::size_t>(n);
            }
            pieces.insert(pieces.end(), next.buffers.begin(), next.buffers.end());
            if (chunked) pieces.emplace_back(asio::buffer(kCrlf));
        } else if (chunked) {
            pieces.emplace_back(asio::buffer(kLastChunk));
        }
        const std::size_t written_before = out.bytes;
        out.ec = co_await write_all(stream, pieces, timeout, out.bytes);
        const std::size_t sent = out.bytes - written_before;
        out.body_bytes += sent > before_body ? std::min(sent - before_body, size) : 0;
        if (out.ec) co_return out;
        head_sent = true;
        if (size > 0) {
            reader->advance(size);
            continue;
        }
        out.complete = true;
        out.keep_alive = keep;
        co_return out;
    }
}

template asio::awaitable<AnswerWritten> write_response(PlainClientStream&, const PreparedResponse&,
                                                       unsigned, bool, std::chrono::milliseconds,
                                                       std::string_view);
template asio::awaitable<AnswerWritten> write_response(TlsClientStream&, const PreparedResponse&,
                                                       unsigned, bool, std::chrono::milliseconds,
                                                       std::string_view);

}  // namespace inflight::proxy
