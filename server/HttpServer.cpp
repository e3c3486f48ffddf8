#include "server/HttpServer.h"

#include "server/Wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::size_t BufferLimit = 16 * 1024; // bytes a connection holds unread at most
// After the last answer on a connection, how long what the client still sends is read and
// dropped before the socket closes: a close with unread bytes sends a reset, which can destroy
// the answer before the client has read it.
constexpr std::chrono::milliseconds LingerTime{1000};
// When the descriptors run out, how many of a thread's longest-idle connections are closed to
// make room for new clients.
constexpr std::size_t IdleClosedForRoom = 8;
// Lines about the limits are told at most this often.
constexpr std::chrono::seconds LimitToldEvery{60};

// One request's reading as a connection does it: the bytes come in pieces, and the parser keeps
// what it has understood of the earlier ones.
class RequestReader final
{
public:
    RequestReader();

    /// Offers the bytes that have arrived and are not used yet; returns how many it used, which
    /// the caller drops before it offers more. Outcome() is set once the request is decided.
    std::size_t Offer(std::string_view bytes);
    const std::optional<RequestOutcome>& Outcome() const { return m_outcome; }

private:
    void Decide(beast::error_code ec);

    http::request_parser<http::empty_body> m_parser;
    std::optional<RequestOutcome> m_outcome;
    // Total over the calls to Offer: if one uses 100 bytes and the next 40, the outcome reports
    // 140 as consumed.
    std::size_t m_used = 0;
};

RequestReader::RequestReader()
{
    // Going over the header limit makes the parser fail with header_limit, which Decide answers
    // with 431. The body limit of 0 makes it fail on an announced body, answered with 413.
    m_parser.header_limit(static_cast<std::uint32_t>(MaxHeaderBytes));
    m_parser.body_limit(0);
    m_parser.eager(true); // as http::read sets it: on past the header into a body
}

// Feeds the parser until it is done, fails or can get no further with these bytes. Bytes beyond
// the end of the request are not used and stay with the caller as the start of the next one. Once
// the outcome is set, a further call uses nothing and returns 0.
std::size_t RequestReader::Offer(std::string_view bytes)
{
    std::size_t used = 0;
    while (!m_outcome) {
        beast::error_code ec;
        const std::size_t n =
            m_parser.put(net::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        // The parser has met an incomplete piece and wants it again with more behind it, so the
        // unused rest stays in the caller's buffer. When that rest already fills the buffer,
        // nothing more could be added and the request would never finish.
        if (ec == http::error::need_more) {
            // A full buffer that is still not enough ends the request as an oversized one.
            if (bytes.size() - used >= BufferLimit)
                Decide(http::error::buffer_overflow);
            break;
        }
        // Success and failure are both decided here, told apart by ec. The other branch stops when
        // no progress was made or no bytes are left, so that put is not called over and over for
        // nothing.
        if (ec || m_parser.is_done())
            Decide(ec);
        else if (n == 0 || used == bytes.size())
            break;
    }
    m_used += used;
    if (m_outcome)
        m_outcome->consumed = m_used;
    return used;
}

// Turns the parser's end state into the outcome. A status of 0 means the request is accepted;
// otherwise it is the status to refuse with, and the target stays unset.
void RequestReader::Decide(beast::error_code ec)
{
    RequestOutcome& outcome = m_outcome.emplace();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        outcome.status = 431;
        return;
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        outcome.status = 413;
        return;
    }
    if (ec) {
        outcome.status = 400;
        return;
    }
    const auto& req = m_parser.get();
    // Set before the checks below, so that a refusal for length, method or body is written in the
    // client's own HTTP version. After a parser error it stays unset.
    outcome.version = req.version();
    const std::string_view target(req.target().data(), req.target().size());
    // The first match wins: a POST with an overlong target is answered 414, not 405.
    if (target.size() > MaxTargetBytes)
        outcome.status = 414;
    else if (req.method() != http::verb::get)
        outcome.status = 405;
    else if (req.payload_size() && *req.payload_size() > 0)
        outcome.status = 413;
    if (outcome.status != 0)
        return;
    outcome.keepAlive = req.keep_alive();
    outcome.target = target;
    // A repeated header is joined in the order received, as one comma-separated list: "a" and "b,
    // c" become "a, b, c".
    const auto [first, last] = req.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
        if (!outcome.forwardedFor.empty())
            outcome.forwardedFor += ", ";
        outcome.forwardedFor.append(field->value().data(), field->value().size());
    }
}

std::string_view RefusalText(unsigned status)
{
    switch (status) {
    case 405:
        return "only GET is served";
    case 413:
        return "a request body is not accepted";
    case 414:
        return "request target too long";
    case 431:
        return "request header too large";
    default:
        return "bad request";
    }
}

class Session;

struct Worker
{
    // The hint of 1 tells asio that a single thread runs this context. It is optional so that the
    // destructor can drop it ahead of the other members.
    std::optional<net::io_context> ioc{std::in_place, 1};
    std::optional<tcp::acceptor> acceptor;
    // Set by Stop, and just when the worker still has sessions then.
    std::optional<net::steady_timer> grace;
    std::optional<net::steady_timer> retry;
    RequestHandler handler;
    std::set<Session*> idle; // sessions waiting for a request to begin
    // Counts the sessions that exist, idle or busy; `idle` holds a part of them.
    int sessions = 0;
    std::thread thread;

    ~Worker()
    {
        // The acceptor and the timers use the context, so they go before it. With `grace` empty,
        // sessions destroyed along with the context find no timer to cancel.
        acceptor.reset();
        grace.reset();
        retry.reset();
        ioc.reset(); // drops pending handlers, and with them their sessions, while `idle` lives
    }
};

} // namespace

struct HttpServer::Impl
{
    ServerConfig config;
    std::vector<std::unique_ptr<Worker>> workers;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    bool bound = false;
    bool started = false;
    Logger ownLogger; // when the config names none
    Logger& logger;

    // Connections held by each capped client address, across the threads.
    std::mutex addressMutex;
    std::unordered_map<std::string, int> perAddress;
    // A descriptor kept free, so that a connection can still be accepted, and closed at once,
    // when the process has no other left: refused cleanly rather than left waiting.
    std::mutex reserveMutex;
    int reserveFd = -1;
    std::atomic<std::int64_t> addressCapToldAt{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::int64_t> descriptorsToldAt{std::numeric_limits<std::int64_t>::min()};

    std::mutex endMutex;
    std::condition_variable ended;
    int running = 0; // threads not yet ended

    explicit Impl(ServerConfig c)
        : config(std::move(c)), logger(config.logger ? *config.logger : ownLogger)
    {
    }
    ~Impl()
    {
        if (reserveFd >= 0)
            ::close(reserveFd);
    }

    void Log(const std::string& line, LogLevel level = LogLevel::Info) { logger.Line(line, level); }

    void Accept(Worker& w);
    // A new connection from `address`, unless it holds as many as it may (told once a while).
    bool TakeAddressSlot(const std::string& address);
    void GiveAddressSlot(const std::string& address);
    // accept() found no descriptor left: idle connections give way, or one waiting connection
    // is refused with the reserve. Whether the next accept may follow at once.
    bool OutOfDescriptors(Worker& w);
    // True when a line of the kind `toldAt` stands for was not told within LimitToldEvery.
    static bool TimeToTell(std::atomic<std::int64_t>& toldAt);
};

namespace {

class Session final : public std::enable_shared_from_this<Session>
{
public:
    // `peer`: the client's address as PeerAddress gives it; `slot`: whether it holds one of
    // its address's capped slots.
    Session(tcp::socket socket, HttpServer::Impl& server, Worker& worker, std::string peer,
            bool slot)
        : m_stream(std::move(socket)), m_buffer(BufferLimit), m_server(server), m_worker(worker),
          m_slot(slot)
    {
        ++m_worker.sessions;
        if (m_server.config.observer)
            m_server.config.observer->ConnectionOpened();
        m_client.peer = std::move(peer);
    }

    ~Session()
    {
        if (m_server.config.observer)
            m_server.config.observer->ConnectionClosed();
        if (m_slot)
            m_server.GiveAddressSlot(m_client.peer);
        m_worker.idle.erase(this);
        // The last answer of a stopping server is done: its thread need not wait out the grace.
        // Stopping the loop, not cancelling the timer, which may throw.
        if (--m_worker.sessions == 0 && m_server.stopping && m_worker.grace)
            m_worker.ioc->stop();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Apart from the constructor because shared_from_this works only once a shared_ptr owns the
    // session.
    void Run() { WaitForRequest(); }

    // Closing makes the pending read complete with an error, and that callback takes the session
    // out of `idle`. It does not run inside close, so Stop can go through the set while calling
    // this.
    void Abort()
    {
        beast::error_code ec;
        m_stream.socket().close(ec);
    }

    /// The server stops: an idle connection with a request already received answers it (and
    /// closes after); one with nothing received closes.
    void StopIdle()
    {
        beast::error_code ec;
        if (m_stream.socket().available(ec) > 0 && !ec)
            return; // its read completes with the request at once
        m_stream.cancel();
    }

    std::chrono::steady_clock::time_point IdleSince() const { return m_idleSince; }

private:
    // Idle time-out: a kept-alive connection that begins no request is closed.
    void WaitForRequest()
    {
        if (m_buffer.size() > 0)
            return BeginRequest();
        if (m_server.stopping)
            return TakeWaiting() ? BeginRequest() : Close();
        m_worker.idle.insert(this);
        m_idleSince = std::chrono::steady_clock::now();
        m_stream.expires_after(m_server.config.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(MaxHeaderBytes),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_worker.idle.erase(self.get());
                                     if (ec) {
                                         // Stopped while a request was on its way in.
                                         if (ec == net::error::operation_aborted &&
                                             self->m_server.stopping && self->TakeWaiting())
                                             return self->BeginRequest();
                                         return self->Close();
                                     }
                                     self->m_buffer.commit(n);
                                     self->BeginRequest();
                                 });
    }

    // What the client has sent and the socket holds unread, into the buffer without waiting;
    // whether there was any.
    bool TakeWaiting()
    {
        beast::error_code ec;
        const std::size_t waiting = m_stream.socket().available(ec);
        if (ec || waiting == 0)
            return false;
        const std::size_t room = std::min(waiting, BufferLimit - m_buffer.size());
        const std::size_t n = m_stream.socket().read_some(m_buffer.prepare(room), ec);
        if (ec)
            return false;
        m_buffer.commit(n);
        return n > 0;
    }

    // While the server stops: whether the client has sent more than the request being answered.
    bool MoreWaiting()
    {
        beast::error_code ec;
        return m_buffer.size() > 0 || (m_stream.socket().available(ec) > 0 && !ec);
    }

    // Whole-request time-out: a request must be read in full within it, however slowly it comes.
    void BeginRequest()
    {
        // A parser reads one message, so each request gets a fresh reader. The previous outcome,
        // and views into it, end here.
        m_reader.emplace();
        m_stream.expires_after(m_server.config.requestTimeout);
        OfferBuffered();
    }

    void OfferBuffered()
    {
        const net::const_buffer data = m_buffer.data();
        // Offer runs before consume, so the bytes are still in place while they are parsed. What
        // it did not use stays at the front for the next round.
        m_buffer.consume(
            m_reader->Offer(std::string_view(static_cast<const char*>(data.data()), data.size())));
        if (const auto& outcome = m_reader->Outcome())
            return OnRequest(*outcome);
        // Room is left: a full buffer is an outcome already.
        m_stream.async_read_some(m_buffer.prepare(beast::read_size(m_buffer, 65536)),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->Close(); // the client went, or the time-out
                                     self->m_buffer.commit(n);
                                     self->OfferBuffered();
                                 });
    }

    void OnRequest(const RequestOutcome& outcome)
    {
        if (outcome.version)
            m_version = *outcome.version;
        if (outcome.status != 0)
            return SendStatus(outcome.status, RefusalText(outcome.status));
        // Once the server stops, a request already sent after this one is still answered; the
        // last answer says "Connection: close".
        m_keepAlive = outcome.keepAlive && (!m_server.stopping || MoreWaiting());
        const std::string_view target = outcome.target;

        const auto began = std::chrono::steady_clock::now();
        m_client.forwardedFor = outcome.forwardedFor;
        Result<Reply> answered = m_worker.handler(target, m_client);
        if (!answered) {
            m_server.Log("kelvo-service: internal error: " + answered.Error());
            Reply failed;
            failed.returnCode = ReturnCode::InternalError;
            failed.contentType = "text/xml; charset=utf-8";
            failed.body = ErrorEnvelope(ReturnCode::InternalError, "internal error");
            answered = std::move(failed);
        }
        Reply reply = std::move(*answered);
        if (reply.later) {
            // Answered on this thread once known; the session lives until then. The answer's
            // function is called, and dropped, on another thread: it hands its hold on the
            // session to this thread's loop, so that the session never ends over there, beside
            // this thread's use of the worker.
            const auto later = std::move(reply.later);
            later([self = shared_from_this(), target = std::string(target),
                   began](Reply answer) mutable {
                const auto executor = self->m_stream.get_executor();
                net::post(executor, [self = std::move(self), target = std::move(target), began,
                                     answer = std::move(answer)]() mutable {
                    self->Send(target, std::move(answer), began);
                });
            });
            return;
        }
        Send(target, std::move(reply), began);
    }

    void Send(std::string_view target, Reply reply, std::chrono::steady_clock::time_point began)
    {
        const ServerConfig& config = m_server.config;
        if (config.observer || config.accessLog) {
            const auto took = std::chrono::steady_clock::now() - began;
            if (config.observer)
                config.observer->Answered(reply, took);
            if (config.accessLog)
                AccessLine("GET " + RedactTarget(target), reply, took);
        }
        if (reply.stream)
            return SendStream(std::move(reply));
        SendReply(std::move(reply), m_keepAlive);
    }

    template <typename Message> void SetHeaders(Message& res, const Reply& reply, bool keepAlive)
    {
        res.set(http::field::server, "kelvo-service");
        res.set(http::field::content_type, reply.contentType);
        if (reply.noStore)
            res.set(http::field::cache_control, "no-store");
        // Applied after the fixed headers: an entry with the same name replaces the value set
        // above. keep_alive comes last and so has the final say on Connection.
        for (const auto& [name, value] : reply.headers)
            res.set(name, value);
        res.keep_alive(keepAlive);
    }

    void SendStatus(unsigned status, std::string_view text)
    {
        Reply reply;
        reply.status = status;
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = std::string(text) + "\n";
        if (status == 405)
            reply.headers.emplace_back("Allow", "GET");
        if (m_version == 0)
            m_version = 11;
        if (m_server.config.observer)
            m_server.config.observer->Answered(reply, {});
        if (m_server.config.accessLog)
            AccessLine("-", reply, {});
        SendReply(std::move(reply), false);
    }

    // "access ADDRESS GET TARGET STATUS returncode=N|none 0.123 ms", the target redacted; "-"
    // for the request when it was refused unread.
    void AccessLine(std::string_view request, const Reply& reply,
                    std::chrono::steady_clock::duration took)
    {
        const ServerConfig& config = m_server.config;
        const std::string client =
            config.clientAddress ? config.clientAddress(m_client) : m_client.peer;
        char timing[48];
        std::snprintf(timing, sizeof timing, " %.3f ms",
                      std::chrono::duration<double, std::milli>(took).count());
        std::string line = "kelvo-service: access ";
        line.append(client.empty() ? "-" : client).append(" ").append(request);
        line.append(" ").append(std::to_string(reply.status)).append(" returncode=");
        line.append(reply.returnCode ? std::to_string(static_cast<int>(*reply.returnCode))
                                     : std::string("none"));
        line.append(timing);
        m_server.Log(line);
    }

    void SendReply(Reply reply, bool keepAlive)
    {
        // async_write works on the message until its callback runs, so the message is shared with
        // that callback and outlives this function.
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), m_version);
        SetHeaders(*res, reply, keepAlive);
        res->body() = std::move(reply.body);
        // Derives Content-Length from the body, so it must come after the body is set.
        res->prepare_payload();
        m_stream.expires_after(m_server.config.requestTimeout);
        http::async_write(
            m_stream, *res,
            [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                if (ec || !keepAlive)
                    return self->Close();
                self->WaitForRequest();
            });
    }

    void SendStream(Reply reply)
    {
        // The source, the head and the serializer become members because they are needed over
        // several callbacks. The serializer refers to *m_head, so the head must stay until the
        // serializer is gone.
        m_source = std::move(reply.stream);
        m_head = std::make_shared<http::response<http::empty_body>>(
            static_cast<http::status>(reply.status), m_version);
        SetHeaders(*m_head, reply, m_keepAlive);
        // The length is not known in advance, so the body goes out in chunks and the empty last
        // chunk marks its end.
        m_head->chunked(true);
        m_serializer = std::make_shared<http::response_serializer<http::empty_body>>(*m_head);
        m_stream.expires_after(m_server.config.requestTimeout);
        http::async_write_header(m_stream, *m_serializer,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec)
                                         return self->Close();
                                     self->SendChunk();
                                 });
    }

    void SendChunk()
    {
        m_chunk.clear();
        bool more = true;
        while (more && m_chunk.empty())
            more = m_source->Next(m_chunk);
        m_stream.expires_after(m_server.config.requestTimeout);
        if (!more) {
            net::async_write(m_stream, http::make_chunk_last(),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->m_source.reset();
                                 self->m_serializer.reset();
                                 self->m_head.reset();
                                 if (ec || !self->m_keepAlive)
                                     return self->Close();
                                 self->WaitForRequest();
                             });
            return;
        }
        net::async_write(m_stream,
                         http::make_chunk(net::const_buffer(m_chunk.data(), m_chunk.size())),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->Close();
                             self->SendChunk();
                         });
    }

    // Ends the connection: our side first, then what the client still sends is read and
    // dropped for a moment (LingerTime), so that our last answer is not lost to a reset.
    void Close()
    {
        beast::error_code ec;
        if (m_closing || !m_stream.socket().is_open())
            return;
        m_closing = true;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            m_stream.socket().close(ec);
            return;
        }
        m_buffer.clear();
        m_stream.expires_after(LingerTime);
        Linger();
    }

    void Linger()
    {
        m_stream.async_read_some(m_buffer.prepare(MaxHeaderBytes),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->m_buffer.clear();
                                     if (!ec)
                                         return self->Linger();
                                     beast::error_code ignored;
                                     self->m_stream.socket().close(ignored);
                                 });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<RequestReader> m_reader;
    HttpServer::Impl& m_server;
    Worker& m_worker;
    RequestClient m_client;
    bool m_slot = false; // holds a capped slot of its address
    unsigned m_version = 11;
    bool m_keepAlive = false;
    bool m_closing = false;
    std::chrono::steady_clock::time_point m_idleSince;
    std::unique_ptr<BodySource> m_source;
    std::shared_ptr<http::response<http::empty_body>> m_head;
    std::shared_ptr<http::response_serializer<http::empty_body>> m_serializer;
    std::string m_chunk;
};

// The peer's address as a text (IPv4-mapped IPv6 as IPv4); empty when it cannot be had.
std::string PeerAddress(const tcp::socket& socket)
{
    beast::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec)
        return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A colon in the host means IPv6, which needs brackets in a URL so that its colons are not
// mistaken for the one before the port.
std::string HostForUrl(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Opens `a` bound to `endpoint` with SO_REUSEADDR; with `share`, SO_REUSEPORT too (one
// acceptor per thread on the same port) and listening.
beast::error_code OpenOn(tcp::acceptor& a, const tcp::endpoint& endpoint, bool share)
{
    // Each step runs only if the ones before it succeeded, so the first error is the one returned.
    // The options must be set before bind to have an effect on it.
    beast::error_code ec;
    a.open(endpoint.protocol(), ec);
    if (!ec)
        a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && share)
        a.set_option(ReusePort(true), ec);
    if (!ec)
        a.bind(endpoint, ec);
    if (!ec && share)
        a.listen(ListenBacklog, ec);
    return ec;
}

} // namespace

// Decides a request from one block of bytes with the reader that sessions use; empty when the
// bytes do not yet make a complete request.
std::optional<RequestOutcome> ReadRequest(std::string_view bytes)
{
    RequestReader reader;
    reader.Offer(bytes);
    return reader.Outcome();
}

bool HttpServer::Impl::TimeToTell(std::atomic<std::int64_t>& toldAt)
{
    const std::int64_t now = NowSeconds();
    std::int64_t last = toldAt.load(std::memory_order_relaxed);
    return (last == std::numeric_limits<std::int64_t>::min() ||
            now - last >= LimitToldEvery.count()) &&
           toldAt.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool HttpServer::Impl::TakeAddressSlot(const std::string& address)
{
    const int cap = config.maxConnectionsPerAddress;
    {
        std::lock_guard lock(addressMutex);
        int& held = perAddress[address];
        if (held < cap) {
            ++held;
            return true;
        }
    }
    if (TimeToTell(addressCapToldAt))
        Log("kelvo-service: " + address + " holds " + std::to_string(cap) +
                " connections, the most one address may (--max-connections-per-address): its "
                "further connections are closed as they come (told at most once a minute)",
            LogLevel::Warning);
    return false;
}

void HttpServer::Impl::GiveAddressSlot(const std::string& address)
{
    std::lock_guard lock(addressMutex);
    const auto held = perAddress.find(address);
    if (held != perAddress.end() && --held->second <= 0)
        perAddress.erase(held);
}

bool HttpServer::Impl::OutOfDescriptors(Worker& w)
{
    if (TimeToTell(descriptorsToldAt)) {
        rlimit limit{};
        const std::string most =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur) : "?";
        Log("kelvo-service: every file descriptor is in use (the limit is " + most +
                "): idle connections are closed to make room, and new ones refused while none "
                "is free (told at most once a minute)",
            LogLevel::Warning);
    }
    // The connections idle longest give way first: a client that keeps one open and sends
    // nothing must not shut out one that asks.
    std::vector<Session*> idle(w.idle.begin(), w.idle.end());
    const std::size_t closing = std::min(idle.size(), IdleClosedForRoom);
    std::partial_sort(
        idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(closing), idle.end(),
        [](const Session* a, const Session* b) { return a->IdleSince() < b->IdleSince(); });
    for (std::size_t i = 0; i < closing; ++i)
        idle[i]->Abort(); // its read ends with an error, and the session with it
    if (closing > 0)
        return true;
    // None to close: the waiting connection is taken with the reserve and closed, so that its
    // client hears at once instead of waiting out its time-out.
    std::lock_guard lock(reserveMutex);
    if (reserveFd < 0)
        return false;
    ::close(reserveFd);
    const int refused = ::accept4(w.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) {
        ::close(refused);
        if (config.observer)
            config.observer->ConnectionRefused(true);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return refused >= 0 && reserveFd >= 0;
}

void HttpServer::Impl::Accept(Worker& w)
{
    w.acceptor->async_accept(*w.ioc, [this, &w](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !w.acceptor->is_open())
            return;
        if (!ec) {
            std::string peer = PeerAddress(socket);
            const bool capped = config.maxConnectionsPerAddress > 0 && !peer.empty() &&
                                std::find(config.uncappedPeers.begin(), config.uncappedPeers.end(),
                                          peer) == config.uncappedPeers.end();
            if (capped && !TakeAddressSlot(peer)) {
                beast::error_code ignored;
                socket.close(ignored);
                if (config.observer)
                    config.observer->ConnectionRefused(false);
                return Accept(w);
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(std::move(socket), *this, w, std::move(peer), capped)->Run();
            return Accept(w);
        }
        if ((ec == net::error::no_descriptors ||
             ec == beast::error_code(ENFILE, beast::system_category())) &&
            OutOfDescriptors(w))
            return Accept(w);
        // Out of memory and the like: try again shortly instead of spinning.
        w.retry->expires_after(std::chrono::milliseconds(50));
        w.retry->async_wait([this, &w](beast::error_code waitError) {
            if (!waitError && w.acceptor && w.acceptor->is_open())
                Accept(w);
        });
    });
}

HttpServer::HttpServer(ServerConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

// The threads use the Impl, so they must be joined before it is destroyed. If the server was never
// started, both calls return at once.
HttpServer::~HttpServer()
{
    Stop();
    Wait();
}

Result<void> HttpServer::Bind()
{
    Impl& s = *m_impl;
    if (s.bound)
        return Fail("already bound");
    beast::error_code ec;
    const auto address = net::ip::make_address(s.config.host, ec);
    if (ec)
        return Fail("not an IP address: " + s.config.host);
    tcp::endpoint endpoint(address, s.config.port);
    const auto cannotListen = [&s](std::uint16_t port, const beast::error_code& failed) {
        return Fail("cannot listen on " + HostForUrl(s.config.host) + ":" + std::to_string(port) +
                    ": " + failed.message());
    };

    // A plain bind first: SO_REUSEPORT alone would let us share a port another server holds.
    {
        net::io_context probeContext;
        tcp::acceptor probe(probeContext);
        if (const auto failed = OpenOn(probe, endpoint, false))
            return cannotListen(s.config.port, failed);
        endpoint.port(probe.local_endpoint().port());
    }
    s.port = endpoint.port();

    int threads = s.config.threads > 0 ? s.config.threads
                                       : static_cast<int>(std::thread::hardware_concurrency());
    threads = std::clamp(threads, 1, 256);
    for (int i = 0; i < threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->acceptor.emplace(*w->ioc);
        w->retry.emplace(*w->ioc);
        if (const auto failed = OpenOn(*w->acceptor, endpoint, true))
            return cannotListen(s.port, failed);
        s.workers.push_back(std::move(w));
    }
    s.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (s.reserveFd < 0)
        return Fail(std::string("cannot keep a descriptor in reserve: ") + std::strerror(errno));
    s.bound = true;
    return {};
}

Result<void> HttpServer::Start(const std::function<Result<RequestHandler>()>& makeHandler)
{
    Impl& s = *m_impl;
    if (!s.bound)
        return Fail("not bound");
    if (s.started)
        return Fail("already started");
    for (auto& w : s.workers) {
        auto handler = makeHandler();
        if (!handler)
            return handler.Failed();
        w->handler = std::move(*handler);
    }
    s.running = static_cast<int>(s.workers.size());
    for (auto& w : s.workers) {
        s.Accept(*w);
        Worker* worker = w.get();
        w->thread = std::thread([&s, worker] {
            for (;;) {
                try {
                    worker->ioc->run();
                    break;
                } catch (const std::exception& e) {
                    s.Log(std::string("kelvo-service: ") + e.what(), LogLevel::Error);
                }
            }
            std::lock_guard lock(s.endMutex);
            if (--s.running == 0)
                s.ended.notify_all();
        });
    }
    s.started = true;
    return {};
}

std::uint16_t HttpServer::Port() const
{
    return m_impl->port;
}

std::string HttpServer::Origin() const
{
    return "http://" + HostForUrl(m_impl->config.host) + ":" + std::to_string(m_impl->port);
}

void HttpServer::Stop()
{
    Impl& s = *m_impl;
    if (!s.started || s.stopping.exchange(true))
        return;
    for (auto& w : s.workers) {
        Worker* worker = w.get();
        net::post(*worker->ioc, [worker, grace = s.config.stopGrace] {
            beast::error_code ec;
            worker->acceptor->close(ec);
            worker->retry->cancel();
            for (Session* session : worker->idle)
                session->StopIdle();
            if (worker->sessions > 0) {
                worker->grace.emplace(*worker->ioc);
                worker->grace->expires_after(grace);
                worker->grace->async_wait([worker](beast::error_code waitError) {
                    if (!waitError)
                        worker->ioc->stop();
                });
            }
        });
    }
}

void HttpServer::StopNow()
{
    Impl& s = *m_impl;
    if (!s.started)
        return;
    s.stopping = true;
    for (auto& w : s.workers)
        w->ioc->stop();
}

void HttpServer::Log(const std::string& line)
{
    m_impl->Log(line);
}

// Blocks until the workers have ended, so it returns only after Stop once they run. Calling it
// again does no harm, but a worker's own thread must not call it, as it would wait for itself.
void HttpServer::Wait()
{
    for (auto& w : m_impl->workers)
        if (w->thread.joinable())
            w->thread.join();
}

bool HttpServer::WaitFor(std::chrono::milliseconds atMost)
{
    Impl& s = *m_impl;
    std::unique_lock lock(s.endMutex);
    return s.ended.wait_for(lock, atMost, [&s] { return s.running == 0; });
}

} // namespace kelvo
