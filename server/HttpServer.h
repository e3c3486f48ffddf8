#pragma once
// The service's HTTP/1.1 side on Boost.Beast: one io_context, acceptor (SO_REUSEPORT) and
// database connection (SiteQueries) per thread, with explicit limits so that slow or oversized
// clients never hold up the others.

#include "server/Accounts.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

class Storage;

struct ServerConfig
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765; // 0 picks a free port
    std::string dbPath;        // for messages; the connections come from the Storage
    std::string picturesDir;
    std::string publicOrigin;                         // empty: http://host:port
    int threads = 0;                                  // 0: one per processor
    std::chrono::milliseconds idleTimeout{10'000};    // no request begun on a connection
    std::chrono::milliseconds requestTimeout{30'000}; // a request's reading, an answer's writing
    AccountPolicy accounts;
    bool accessLog = false; // one line per request on stderr, passwords redacted
};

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
};

/// Parses one request from the front of `bytes` with the limits every connection applies
/// (header MaxHeaderBytes, target MaxTargetBytes, 16 KiB waiting unread at most, GET only, no
/// body) and decides about it; nullopt while more bytes are needed. Connections feed the same
/// reader piece by piece as the bytes arrive.
std::optional<RequestOutcome> ReadRequest(std::string_view bytes);

class HttpServer final
{
public:
    HttpServer(ServerConfig config, Storage& db);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds and starts the threads; an error text on failure.
    std::optional<std::string> Start();
    /// The bound port (after Start).
    std::uint16_t Port() const;
    /// "http://host:port" of the bound socket.
    std::string Origin() const;
    /// Stops accepting, lets answers in flight finish (about a second at most), then ends.
    void Stop();
    /// Waits for the threads to end.
    void Wait();

    struct Impl; // opaque; named here so the connections can reach their server

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace kelvo
