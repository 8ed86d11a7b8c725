#include "client/h2_connection.hpp"

#include "client/own_answers.hpp"
#include "client/serve_request.hpp"
#include "http/hop_by_hop.hpp"
#include "http/request_checks.hpp"
#include "ops/error_log.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How often a connection looks at its streams' time-outs and the drain, with streams and
// without: a drain's GOAWAY goes within the latter.
constexpr std::chrono::milliseconds kBusyTick{100};
constexpr std::chrono::milliseconds kIdleTick{500};

// What an idle connection keeps of the room it copied frames into.
constexpr std::size_t kKeptCopy = 16 * 1024;

// What one DATA frame takes from a shared body at most: the frame's own bound is 16 KiB.
constexpr std::size_t kFramePieces = 16;

bool has_upper(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string lower(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// No body follows these, whatever the method: RFC 9110, section 6.4.1.
bool is_bodiless(unsigned status) {
    return status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

// H2Output

void H2Output::clear() {
    // As a rule frames' heads and HEADERS only; a burst that took more does not stay held.
    if (copied_.capacity() > kKeptCopy) std::string().swap(copied_);
    copied_.clear();
    pieces_.clear();
    holds_.clear();
    buffers_.clear();
    size_ = 0;
}

void H2Output::append_copy(const void* data, std::size_t n) {
    if (n == 0) return;
    // Runs of copied frames become one buffer.
    if (!pieces_.empty() && !pieces_.back().external &&
        pieces_.back().offset + pieces_.back().size == copied_.size())
        pieces_.back().size += n;
    else
        pieces_.push_back({nullptr, copied_.size(), n});
    copied_.append(static_cast<const char*>(data), n);
    size_ += n;
}

void H2Output::append_held(asio::const_buffer bytes, std::shared_ptr<const void> hold) {
    if (bytes.size() == 0) return;
    pieces_.push_back({static_cast<const char*>(bytes.data()), 0, bytes.size()});
    if (hold && (holds_.empty() || holds_.back() != hold)) holds_.push_back(std::move(hold));
    size_ += bytes.size();
}

const std::vector<asio::const_buffer>& H2Output::buffers() {
    buffers_.clear();
    for (const auto& piece : pieces_)
        buffers_.emplace_back(piece.external ? piece.external : copied_.data() + piece.offset,
                              piece.size);
    return buffers_;
}

// One request and its answer.
struct H2Connection::Stream {
    explicit Stream(std::int32_t i) : id(i) {}

    std::int32_t id;
    std::shared_ptr<const Settings> settings;  // current when the request began
    Clock::time_point started;
    Clock::time_point last_progress;  // the last bytes of its request
    // The request as it arrives.
    Request request;
    std::string method, scheme, authority, path, cookie, host;
    bool has_host = false;
    bool bad_field = false;       // a field HTTP/2 does not allow
    std::size_t field_bytes = 0;  // as HPACK counts them: name, value and 32 each
    bool head_done = false;       // its header block ended
    bool dispatched = false;      // handed on, or refused
    // Its answer.
    bool answered = false;
    Answer answer;
    std::size_t offset = 0;  // into a whole body
    std::shared_ptr<SharedBody::Reader> reader;
    bool body_wait = false;  // a wait for more of the shared body runs
    // What the last read handed nghttp2 for the DATA frame it is about to send.
    std::vector<asio::const_buffer> pending;
    std::vector<std::shared_ptr<const SharedBody::Block>> pending_hold;
    std::size_t body_bytes = 0;
    bool eof = false;                                // the body's end went to nghttp2
    std::optional<Clock::time_point> stalled_since;  // no window to send what is ready
    // The wait for a coalesced answer, which a reset or the client time-out ends.
    asio::cancellation_signal cancel;
    bool cancellable = false;
    bool timed_out = false;
    bool closed = false;
    std::uint32_t close_code = 0;
    bool recorded = false;
};

// nghttp2's callbacks, each given the connection as its user data.
struct H2Connection::Callbacks {
    static H2Connection& of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user_data) {
        auto& c = of(user_data);
        if (!c.out_ || c.out_->size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
        c.out_->append_copy(data, length);
        return static_cast<ssize_t>(length);
    }

    static int send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t* framehd,
                         std::size_t length, nghttp2_data_source* source, void* user_data) {
        auto& c = of(user_data);
        if (!c.out_ || c.out_->size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
        auto& s = *static_cast<Stream*>(source->ptr);
        c.out_->append_copy(framehd, 9);
        if (s.reader) {
            for (std::size_t i = 0; i < s.pending.size(); ++i)
                c.out_->append_held(s.pending[i], i < s.pending_hold.size()
                                                      ? s.pending_hold[i]
                                                      : std::shared_ptr<const void>());
        } else {
            for (const auto& piece : s.pending) c.out_->append_held(piece, s.answer.response);
        }
        s.pending.clear();
        s.pending_hold.clear();
        s.body_bytes += length;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        auto& c = of(user_data);
        auto& s = *static_cast<Stream*>(source->ptr);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (!s.reader) {
            const std::string_view whole = s.answer.response->whole_body();
            const std::size_t n = std::min(length, whole.size() - s.offset);
            s.pending.assign(1, asio::buffer(whole.data() + s.offset, n));
            s.offset += n;
            if (s.offset == whole.size()) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                s.eof = true;
            }
            return static_cast<ssize_t>(n);
        }
        auto next = s.reader->next(length, kFramePieces);
        // Cut (the body failed, or this stream fell too far behind it): this stream alone ends.
        if (next.cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::size_t n = asio::buffer_size(next.buffers);
        if (n == 0 && next.done) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s.eof = true;
            return 0;
        }
        if (n == 0) {
            if (auto it = c.streams_.find(s.id); it != c.streams_.end()) c.await_body(it->second);
            return NGHTTP2_ERR_DEFERRED;
        }
        // The buffers may lie across several blocks; each keeps the block it lies in.
        s.pending = std::move(next.buffers);
        s.pending_hold = std::move(next.hold);
        s.reader->advance(n);
        return static_cast<ssize_t>(n);
    }

    static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        auto& c = of(user_data);
        auto stream = std::make_shared<Stream>(frame->hd.stream_id);
        c.services_.settings.refresh(c.settings_, c.settings_seen_);
        stream->settings = c.settings_;
        stream->started = stream->last_progress = c.last_active_ = Clock::now();
        stream->request.version(20);
        c.streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                      std::size_t name_length, const std::uint8_t* value_data,
                      std::size_t value_length, std::uint8_t, void* user_data) {
        auto& c = of(user_data);
        Stream* s = c.stream_of(frame->hd.stream_id);
        if (!s || s->dispatched) return 0;
        s->field_bytes += name_length + value_length + 32;
        // Over the limit: decoded on (the table must stay in step) but kept no more; 431.
        if (s->field_bytes > s->settings->max_header_bytes) return 0;
        // Trailers are not forwarded.
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
        const std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
        // nghttp2 resets such a stream itself; never let one through should it not.
        if (has_upper(name) || is_connection_specific(name, value)) {
            s->bad_field = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (name == ":method") {
            s->method = value;
        } else if (name == ":scheme") {
            s->scheme = value;
        } else if (name == ":authority") {
            s->authority = value;
        } else if (name == ":path") {
            s->path = value;
        } else if (name.starts_with(':')) {
            s->bad_field = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        } else if (name == "cookie") {
            // Split into several fields for compression; one line again before it goes on
            // (RFC 9113, section 8.2.3).
            if (!s->cookie.empty()) s->cookie += "; ";
            s->cookie += value;
        } else if (name == "host") {
            if (s->has_host) {
                s->bad_field = true;
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            s->has_host = true;
            s->host = value;
        } else {
            s->request.insert(name, value);
        }
        return 0;
    }

    static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* user_data) {
        auto& c = of(user_data);
        Stream* s = c.stream_of(stream_id);
        if (!s) return 0;
        s->last_progress = Clock::now();
        if (s->dispatched) return 0;
        auto& body = s->request.body();
        if (body.size() + length > s->settings->max_body_bytes) {
            c.bodies_held_ -= body.size();
            std::string().swap(body);
            c.refuse(*s, 413, "the request body is larger than the proxy takes");
            return 0;
        }
        // Bodies are held whole until their request is; the streams of one connection together
        // hold a few requests' worth at most, and one that would go beyond is refused (the
        // client may send it again once others are done).
        if (c.bodies_held_ + length > kBodiesPerConnection * s->settings->max_body_bytes) {
            c.bodies_held_ -= body.size();
            std::string().swap(body);
            s->dispatched = true;
            c.reset(*s, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), length);
        c.bodies_held_ += length;
        return 0;
    }

    static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& c = of(user_data);
        const auto now = Clock::now();
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        switch (frame->hd.type) {
            case NGHTTP2_DATA:
                // An empty DATA frame that does not end its stream does nothing but cost work.
                if (frame->hd.length == 0 && !end_stream && !c.empty_frames_.spend(now))
                    c.calm_down();
                break;
            case NGHTTP2_HEADERS:
                if (auto it = c.streams_.find(frame->hd.stream_id); it != c.streams_.end()) {
                    Stream& s = *it->second;
                    s.head_done = true;
                    s.last_progress = now;
                    if (!s.dispatched && s.field_bytes > s.settings->max_header_bytes)
                        c.refuse(s, 431, "the request's fields are larger than the proxy takes");
                }
                break;
            case NGHTTP2_RST_STREAM:
                if (!c.resets_.spend(now)) c.calm_down();
                break;
            case NGHTTP2_PING:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.pings_.spend(now)) c.calm_down();
                break;
            case NGHTTP2_SETTINGS:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.settings_frames_.spend(now))
                    c.calm_down();
                break;
            default:
                break;
        }
        if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            if (auto it = c.streams_.find(frame->hd.stream_id);
                it != c.streams_.end() && !it->second->dispatched)
                c.dispatch(it->second);
        }
        return 0;
    }

    static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                            void* user_data) {
        of(user_data).closed(stream_id, code);
        return 0;
    }
};

namespace {

// A callback as nghttp2 may call it: an exception never crosses its C frames, and fails the
// connection instead.
template <auto F>
struct Guarded;
template <class R, class... A, R (*F)(A...)>
struct Guarded<F> {
    static R call(A... a) noexcept {
        try {
            return F(a...);
        } catch (...) {
            log_exception("http/2 connection", std::current_exception());
            return static_cast<R>(NGHTTP2_ERR_CALLBACK_FAILURE);
        }
    }
};

}  // namespace

H2Connection::H2Connection(asio::any_io_executor executor, H2Services services,
                           RequestContext context, std::function<void()> wake)
    : executor_(std::move(executor)),
      services_(services),
      context_(std::move(context)),
      wake_(std::move(wake)),
      last_active_(Clock::now()) {
    services_.settings.refresh(settings_, settings_seen_);

    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_send_callback(callbacks, &Guarded<&Callbacks::send>::call);
    nghttp2_session_callbacks_set_send_data_callback(callbacks,
                                                     &Guarded<&Callbacks::send_data>::call);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, &Guarded<&Callbacks::begin_headers>::call);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Guarded<&Callbacks::header>::call);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, &Guarded<&Callbacks::data_chunk>::call);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                         &Guarded<&Callbacks::frame_recv>::call);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, &Guarded<&Callbacks::stream_close>::call);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        throw std::bad_alloc();
    }
    // A header block longer than this is a CONTINUATION flood: the connection goes.
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    // SETTINGS and PING acknowledgements a client leaves unread: beyond these it is flooding.
    nghttp2_option_set_max_outbound_ack(option, 100);
    // Closed streams are not kept for priorities, which the proxy does not use.
    nghttp2_option_set_no_closed_streams(option, 1);
    const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) throw std::bad_alloc();

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                    settings_->max_header_bytes, UINT32_MAX))},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
}

H2Connection::~H2Connection() {
    if (session_) nghttp2_session_del(session_);
}

H2Connection::Stream* H2Connection::stream_of(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

bool H2Connection::receive(std::span<const char> bytes) {
    if (!session_ || broken_) return false;
    const auto n = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (n >= 0) return true;
    // Fatal for the connection: the client is told why, when it has spoken HTTP/2 at all.
    const bool flood = n == NGHTTP2_ERR_FLOODED || n == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    if (n == NGHTTP2_ERR_BAD_CLIENT_MAGIC ||
        nghttp2_session_terminate_session(
            session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR) != 0)
        broken_ = true;
    return false;
}

void H2Connection::collect(H2Output& out) {
    if (!session_ || broken_) return;
    out_ = &out;
    const int rv = nghttp2_session_send(session_);
    out_ = nullptr;
    if (rv != 0) broken_ = true;
}

bool H2Connection::wants_read() const {
    return session_ && !broken_ && nghttp2_session_want_read(session_);
}

bool H2Connection::finished() const {
    return !session_ || broken_ ||
           (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

void H2Connection::calm_down() {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Connection::reset(Stream& stream, std::uint32_t code) {
    if (session_ && !stream.closed)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
}

std::chrono::milliseconds H2Connection::tick(Clock::time_point now) {
    if (!session_ || broken_) return kIdleTick;
    const Settings& options = *settings_;
    if (services_.stopping.load(std::memory_order_relaxed) && !draining_) {
        // The streams begun so far finish; the client opens no more here.
        draining_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
    }
    if (streams_.empty() && now - last_active_ >= options.idle_timeout)
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    const bool connection_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
    for (auto& [id, stream] : streams_) {
        Stream& s = *stream;
        const Settings& own = *s.settings;
        if (!s.dispatched) {
            // The head within the header time-out; then each piece of the body within the
            // body time-out of the last.
            const auto limit = s.head_done ? own.client_body_timeout : own.client_header_timeout;
            if (now - s.last_progress >= limit) reset(s, NGHTTP2_CANCEL);
            continue;
        }
        if (!s.answered || s.eof) continue;
        // Ready to send but no window to send it in: the client does not read this stream.
        const bool shut =
            connection_shut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0;
        if (!shut || s.body_wait) {
            s.stalled_since.reset();
            continue;
        }
        if (!s.stalled_since) s.stalled_since = now;
        if (now - *s.stalled_since >= own.client_send_timeout) reset(s, NGHTTP2_CANCEL);
    }
    if (wake_) wake_();
    return streams_.empty() ? kIdleTick : kBusyTick;
}

void H2Connection::detach() {
    wake_ = nullptr;
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->close_code = NGHTTP2_CANCEL;
        if (stream->cancellable) stream->cancel.emit(asio::cancellation_type::terminal);
        if (stream->answered) record(*stream);
    }
    streams_.clear();
    if (session_) nghttp2_session_del(session_);
    session_ = nullptr;
}

void H2Connection::closed(std::int32_t id, std::uint32_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto stream = std::move(it->second);
    streams_.erase(it);
    last_active_ = Clock::now();
    bodies_held_ -= std::min(bodies_held_, stream->request.body().size());
    stream->closed = true;
    stream->close_code = code;
    // Outside nghttp2's call: the map call it ends may complete at once.
    if (stream->cancellable)
        asio::post(executor_, [stream] {
            if (stream->cancellable) stream->cancel.emit(asio::cancellation_type::terminal);
        });
    if (stream->answered) record(*stream);
}

void H2Connection::record(Stream& s) {
    if (s.recorded) return;
    s.recorded = true;
    const auto took = Clock::now() - s.started;
    const unsigned status = s.answered ? s.answer.response->status() : 0;
    const Route route = s.answered ? s.answer.route : Route::left;
    const bool complete = s.answered && s.eof && s.close_code == NGHTTP2_NO_ERROR;
    services_.stats.record_answer(route, status, s.body_bytes, took);
    const Settings& options = *s.settings;
    if (!options.access_log) return;
    const AccessRecord record{
        context_.peer, &s.request, status, s.body_bytes,
        complete,      took,       route,  s.answer.upstream ? &*s.answer.upstream : nullptr};
    services_.log.write(record, options.access_log_format);
}

void H2Connection::refuse(Stream& stream, unsigned status, std::string_view why) {
    stream.dispatched = true;
    respond(stream, Answer{make_text_response(status, refusal_text(Refusal{status, why})),
                           Route::rejected});
}

void H2Connection::dispatch(const std::shared_ptr<Stream>& stream) {
    Stream& s = *stream;
    s.dispatched = true;
    if (s.bad_field) return;
    auto& request = s.request;
    request.method_string(s.method);
    const bool connect = request.method() == http::verb::connect;
    if (!connect && s.scheme != "http" && s.scheme != "https") {
        reset(s, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    // A Host beside :authority must name the same (RFC 9113, section 8.3.1); :authority wins.
    if (s.has_host && !s.authority.empty() && !beast::iequals(s.host, s.authority)) {
        reset(s, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    auto target = to_origin_form(request.method(), connect ? s.authority : s.path);
    if (auto* refused = std::get_if<Refusal>(&target)) {
        refuse(s, refused->status, refused->why);
        return;
    }
    auto& forwarded = std::get<ForwardedTarget>(target);
    // :path is origin-form or `*`, never absolute (RFC 9113, section 8.3.1).
    if (!forwarded.authority.empty()) {
        refuse(s, 400, "the :path of an HTTP/2 request is a path");
        return;
    }
    request.target(forwarded.origin_form);
    if (!s.authority.empty() || s.has_host)
        request.set(http::field::host, s.authority.empty() ? s.host : s.authority);
    if (!s.cookie.empty()) request.set(http::field::cookie, s.cookie);
    // The HTTP/1.1 rules for what the request names apply as they are, Host included.
    std::optional<Refusal> refusal = check_host(request, 11);
    const Expectation expectation = check_expect(request, 11);
    if (!refusal) refusal = expectation.refusal;
    if (refusal) {
        refuse(s, refusal->status, refusal->why);
        return;
    }
    // HTTP/2 has no use for it: the body is flow-controlled, and is here already.
    request.erase(http::field::expect);
    if ((request.method() == http::verb::get || request.method() == http::verb::head) &&
        !request.body().empty()) {
        refuse(s, 400, "a GET or HEAD request carries no body");
        return;
    }
    // A stream the client resets closes at once, but the work it started goes on: what bounds
    // that work is the requests in service, not the streams open.
    if (serving_ >= kMaxStreams) {
        reset(s, NGHTTP2_REFUSED_STREAM);
        return;
    }
    ++serving_;
    asio::co_spawn(executor_, serve(stream), [](std::exception_ptr e) {
        if (e) log_exception("http/2 stream", e);
    });
}

asio::awaitable<void> H2Connection::serve(std::shared_ptr<Stream> stream) {
    // Held until the answer is handed over, so that nghttp2's session outlives every call below.
    auto self = shared_from_this();
    struct InService {
        std::uint32_t& serving;
        ~InService() { --serving; }
    } in_service{serving_};
    Stream& s = *stream;
    Handler& handler = services_.handler;
    const Request& request = s.request;
    services_.stats.requests.fetch_add(1, std::memory_order_relaxed);
    // The stream's wait for a coalesced answer ends with the client time-out, or its reset.
    struct Waiter {
        const std::shared_ptr<Stream>& stream;
        asio::steady_timer timer;
        void alone() {}
        void begin_wait(Clock::time_point deadline) {
            timer.expires_at(deadline);
            timer.async_wait([stream = stream](const error_code& ec) {
                if (ec || !stream->cancellable) return;
                stream->timed_out = true;
                stream->cancel.emit(asio::cancellation_type::terminal);
            });
            stream->cancellable = true;
        }
        asio::cancellation_slot slot() { return stream->cancel.slot(); }
        void end_wait() {
            stream->cancellable = false;
            timer.cancel();
        }
        bool left() const { return stream->closed; }
        bool timed_out() const { return stream->timed_out; }
    } waiter{stream, asio::steady_timer(executor_)};
    auto serving = serve_request(handler, s.settings, request, context_, waiter);
    std::optional<Answer> served = co_await std::move(serving);
    if (!served) {
        record(s);
        co_return;
    }
    Answer answer = std::move(*served);
    if (s.closed || !session_) {
        record(s);
        co_return;
    }
    respond(s, std::move(answer));
    if (wake_) wake_();
}

void H2Connection::respond(Stream& s, Answer answer) {
    if (!session_ || s.closed) return;
    s.answered = true;
    s.answer = std::move(answer);
    const PreparedResponse& response = *s.answer.response;
    const Settings& options = *s.settings;

    // The fields as every client gets them, less what belongs to a connection; names in
    // lower case, as HTTP/2 has them.
    std::vector<std::string> names;
    std::vector<std::string_view> values;
    names.emplace_back(":status");
    const std::string status = std::to_string(response.status());
    values.emplace_back(status);
    std::string_view lines = response.header_lines();
    while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (is_fixed_hop_by_hop(name)) continue;
        names.push_back(lower(name));
        values.push_back(value);
    }
    const std::string route = std::string(route_name(s.answer.route));
    if (!options.route_header.empty()) {
        names.push_back(lower(options.route_header));
        values.emplace_back(route);
    }
    std::vector<nghttp2_nv> fields;
    fields.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        fields.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(values[i].data())),
                          names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});

    const bool no_body = s.request.method() == http::verb::head || is_bodiless(response.status()) ||
                         (!response.stream() && response.whole_body().empty());
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Guarded<&Callbacks::read_body>::call;
    if (no_body) {
        s.eof = true;
    } else if (response.stream()) {
        s.reader = SharedBody::reader(response.stream(), executor_);
        // Cut for falling too far behind the shared body: this stream alone is reset.
        s.reader->on_cut([weak = weak_from_this(), id = s.id] {
            auto self = weak.lock();
            if (!self) return;
            if (Stream* cut = self->stream_of(id)) {
                self->reset(*cut, NGHTTP2_INTERNAL_ERROR);
                if (self->wake_) self->wake_();
            }
        });
    }
    const int rv = nghttp2_submit_response(session_, s.id, fields.data(), fields.size(),
                                           no_body ? nullptr : &provider);
    if (rv != 0) reset(s, NGHTTP2_INTERNAL_ERROR);
}

void H2Connection::await_body(const std::shared_ptr<Stream>& stream) {
    if (stream->body_wait) return;
    stream->body_wait = true;
    auto waiting = [](std::shared_ptr<H2Connection> self,
                      std::shared_ptr<Stream> s) -> asio::awaitable<void> {
        co_await s->reader->wait();
        s->body_wait = false;
        if (s->closed || !self->session_) co_return;
        nghttp2_session_resume_data(self->session_, s->id);
        if (self->wake_) self->wake_();
    };
    asio::co_spawn(executor_, waiting(shared_from_this(), stream), [](std::exception_ptr e) {
        if (e) log_exception("http/2 body", e);
    });
}

}  // namespace inflight::proxy
