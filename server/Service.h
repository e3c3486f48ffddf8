#pragma once
// kelvo-service wired together: the accounts the storage keeps, the context the handlers
// answer from, and the HTTP server handed one handler per thread. The command line and the
// tests start the service through here, so that they run the same wiring.

#include "server/Accounts.h"
#include "server/GuestRate.h"
#include "server/HttpServer.h"
#include "server/Logger.h"
#include "server/Result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

class LiveSites;
class Metrics;
class MetricsServer;
class ServiceWatch;
class Storage;
struct ServiceContext;
class WriteQueue;

struct ServiceSettings
{
    ServerConfig server;
    std::string picturesDir;
    std::string publicOrigin; // empty: http://host:port of the bound socket
    AccountPolicy accounts;
    double guestRatePerMinute = 0; // new accounts a minute per client address; 0: no limit
    std::vector<std::string> trustedProxies; // also exempt from the connection cap
    /// The metrics' own listener (--metrics-listen); none: nothing is counted.
    std::optional<ServerConfig> metricsListener;
};

class Service final
{
public:
    /// Makes the accounts `storage` keeps (loading them when they live in this process), loads
    /// the site list into memory (following it from then on: an import by any process is
    /// served within a few hundred milliseconds), binds, and starts serving.
    static Result<std::unique_ptr<Service>> Start(Storage& storage, ServiceSettings settings);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::uint16_t Port() const { return m_server.Port(); }
    /// "http://host:port" of the bound socket.
    std::string Origin() const { return m_server.Origin(); }
    /// "http://host:port/metrics" of the metrics' listener; empty without one.
    std::string MetricsUrl() const;
    /// The lines every part writes.
    Logger& Log() { return m_logger; }
    /// The drain before a stop: /ready answers 503 from here on, while everything else is
    /// served as before, so that a load balancer's check moves the traffic away first.
    void Drain();
    /// Stops accepting connections; answers the requests in flight and those already received
    /// on kept-alive connections, for up to the server's stopGrace, then ends.
    void Stop();
    /// Ends at once, cutting the answers in flight.
    void StopNow();
    /// Waits for the server's threads to end.
    void Wait();
    /// Waits at most `atMost` for the server's threads to end; whether they have.
    bool WaitFor(std::chrono::milliseconds atMost);

private:
    explicit Service(ServerConfig config);

    // Made in this order and gone in the reverse, once the destructor has ended the server's
    // threads: each part goes after everything that uses it.
    Logger m_logger; // every part logs through it
    std::unique_ptr<Metrics> m_metrics;
    std::unique_ptr<ServiceWatch> m_watch; // readiness; told by the site list and read by all
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<LiveSites> m_sites; // the server's handlers hold queries that read it
    std::unique_ptr<GuestRateLimit> m_guestRate;
    std::unique_ptr<ServiceContext> m_context;
    HttpServer m_server;
    // Its last writes answer to the server's stopped threads, whose loops hold them unsent, and
    // use the accounts: after the server's threads, before the server.
    std::unique_ptr<WriteQueue> m_writes;
    std::unique_ptr<MetricsServer> m_metricsServer;
};

} // namespace kelvo
