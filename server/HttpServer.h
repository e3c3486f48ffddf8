#pragma once
// The service's HTTP/1.1 side on Boost.Beast: one io_context, acceptor (SO_REUSEPORT) and
// request handler per thread, with explicit limits so that slow or oversized clients never hold
// up the others. It binds, reads requests and writes answers; what the answers say is the
// handler's (Handlers.h), handed to it by whoever starts it.

#include "server/Logger.h"
#include "server/Reply.h"
#include "server/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

/// Told of what the server does, from its threads.
class ServerObserver
{
public:
    virtual ~ServerObserver() = default;
    /// An answer made (its method empty for a request refused before routing), and the time
    /// from the request read to the answer made.
    virtual void Answered(const Reply& reply, std::chrono::steady_clock::duration took) = 0;
    virtual void ConnectionOpened() = 0;
    virtual void ConnectionClosed() = 0;
    /// A connection closed as soon as it was accepted: its address held as many as it may, or
    /// the process had no descriptor left for it.
    virtual void ConnectionRefused(bool descriptorsFull) = 0;
};

struct ServerConfig
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765;                        // 0 picks a free port
    int threads = 0;                                  // 0: one per processor
    std::chrono::milliseconds idleTimeout{10'000};    // no request begun on a connection
    std::chrono::milliseconds requestTimeout{30'000}; // a request's reading, an answer's writing
    bool accessLog = false;             // one line per request on stderr, passwords redacted
    ServerObserver* observer = nullptr; // outlives the server; none by default
    Logger* logger = nullptr;           // outlives the server; none: one of the server's own
    // After Stop: how long the answers in flight may take to finish before they are cut.
    std::chrono::milliseconds stopGrace{30'000};
    // Connections one client address may hold at once; 0: no cap. A further one is closed as
    // soon as it is accepted. Not applied to `uncappedPeers` (the proxies in front).
    int maxConnectionsPerAddress = 0;
    std::vector<std::string> uncappedPeers;
    // The client's address for the access log (the proxies' X-Forwarded-For read); none: the
    // peer's.
    std::function<std::string(const RequestClient&)> clientAddress;
};

/// Answers one routed request target; called on one server thread only, so it may keep that
/// thread's own connections. A failure is answered as an internal error, its text logged; the
/// handler does not throw.
using RequestHandler =
    std::function<Result<Reply>(std::string_view target, const RequestClient& client)>;

inline constexpr std::size_t MaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t MaxTargetBytes = 4 * 1024;
inline constexpr int ListenBacklog = 1024;

/// What a connection decides about the request at the front of the bytes it has read.
struct RequestOutcome
{
    unsigned status = 0;    // 0: a request to route; otherwise the refusal's HTTP status
    bool keepAlive = false; // the connection stays open after the answer; never after a refusal
    std::string target;     // the target to route (status 0 only)
    std::optional<unsigned>
        version;              // HTTP version (11 for 1.1), once a header was read without fault
    std::size_t consumed = 0; // bytes the request took from the front
    std::string forwardedFor; // X-Forwarded-For headers joined by ", " (status 0 only)
};

/// Parses one request from the front of `bytes` with the limits every connection applies
/// (header MaxHeaderBytes, target MaxTargetBytes, 16 KiB waiting unread at most, GET only, no
/// body) and decides about it; nullopt while more bytes are needed. Connections feed the same
/// reader piece by piece as the bytes arrive.
std::optional<RequestOutcome> ReadRequest(std::string_view bytes);

class HttpServer final
{
public:
    explicit HttpServer(ServerConfig config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds every thread's socket; the port and origin are known from here on.
    Result<void> Bind();
    /// After Bind: makes each thread's handler with `makeHandler` (on the calling thread), then
    /// starts the threads.
    Result<void> Start(const std::function<Result<RequestHandler>()>& makeHandler);
    /// The bound port (after Bind).
    std::uint16_t Port() const;
    /// "http://host:port" of the bound socket.
    std::string Origin() const;
    /// Stops accepting connections; answers the requests in flight and those already received
    /// on kept-alive connections (with "Connection: close"), for up to the config's stopGrace;
    /// closes the idle connections, then ends.
    void Stop();
    /// Ends at once: the answers in flight are cut.
    void StopNow();
    /// Waits for the threads to end.
    void Wait();
    /// Waits at most `atMost` for the threads to end; whether they have.
    bool WaitFor(std::chrono::milliseconds atMost);
    /// One line through the config's logger.
    void Log(const std::string& line);

    struct Impl; // opaque; named here so the connections can reach their server

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace kelvo
