#pragma once
// A kelvo-service running in this process on a free loopback port, over a database of the
// test's own sites, with a clock the test moves. The database is a SQLite file in a temporary
// folder, or a schema of its own in the PostgreSQL database that KELVO_TEST_PG_URL names
// (scripts/test.sh starts a private cluster and sets it).

#include "server/Service.h"
#include "server/Storage.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <vector>

enum class Backend { Sqlite, Postgres };

inline const char* BackendName(Backend backend)
{
    return backend == Backend::Sqlite ? "sqlite" : "postgresql";
}

/// KELVO_TEST_PG_URL, empty when unset.
QByteArray PgTestUrl();
/// The message a PostgreSQL case skips with when there is no test database.
inline constexpr const char* NoPgMessage =
    "KELVO_TEST_PG_URL is not set: no PostgreSQL test database (scripts/test.sh starts one)";

/// Runs `sql` (no rows back) on the PostgreSQL database `url` names; false with a warning.
bool RunSql(const QByteArray& url, const QByteArray& sql);

/// A schema of its own in a PostgreSQL database, dropped at the end; its URL puts the schema
/// first on the search path, so that the service's tables go there.
class PgSchema final
{
public:
    PgSchema() = default;
    ~PgSchema();
    PgSchema(const PgSchema&) = delete;
    PgSchema& operator=(const PgSchema&) = delete;

    /// Creates the schema in the database `baseUrl` names; false with a warning on failure.
    bool Create(const QByteArray& baseUrl);
    QByteArray Url() const { return m_url; }

private:
    QByteArray m_baseUrl;
    QByteArray m_name;
    QByteArray m_url;
};

struct Guest
{
    QByteArray name;
    QByteArray password; // as issued, not encoded
    int userId = 0;
};

class ServerFixture final
{
public:
    ServerFixture() = default;
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    /// Opens the database (a file in a temporary folder, or a new PostgreSQL schema), stores
    /// `sites` and starts the server.
    bool Start(const std::vector<kelvo::Site>& sites, const kelvo::ServerConfig& config = {},
               Backend backend = Backend::Sqlite);
    /// The PostgreSQL database a PostgreSQL fixture makes its schema in (KELVO_TEST_PG_URL when
    /// not set); call before Start.
    void UsePgDatabase(const QByteArray& url) { m_pgUrl = url; }
    /// Serves /metrics on a port of its own (MetricsPort()); call before Start.
    void UseMetrics()
    {
        kelvo::ServerConfig& metrics = m_settings.metricsListener.emplace();
        metrics.port = 0;
        metrics.threads = 1;
    }
    quint16 MetricsPort() const;
    /// What the service is started with (limits, idle time); change before Start.
    kelvo::ServiceSettings& Settings() { return m_settings; }
    /// Starts a second instance over `other`'s database (PostgreSQL): its own storage
    /// connections, accounts, clock and port.
    bool StartBeside(const ServerFixture& other, const kelvo::ServerConfig& config = {});
    /// Stops the server and starts another on the same database (a restart).
    bool Restart();
    void Stop();

    quint16 Port() const { return m_service ? m_service->Port() : 0; }
    QString Origin() const { return QString::fromStdString(m_service->Origin()); }
    QString Dir() const { return m_dir.path(); }
    QString PicturesDir() const { return m_dir.path() + QStringLiteral("/pictures"); }
    /// What --db takes for this database.
    std::string DbTarget() const { return m_target; }

    std::atomic<std::int64_t> clock{1'000'000};

    /// GetGuestAccount then logon over HTTP; userId 0 when either failed.
    Guest IssueAndLogon();

private:
    bool Open(const std::string& target, const kelvo::ServerConfig& config);

    QTemporaryDir m_dir;
    PgSchema m_schema;
    QByteArray m_pgUrl;
    std::string m_target;
    kelvo::ServiceSettings m_settings;
    std::unique_ptr<kelvo::Storage> m_db;
    std::unique_ptr<kelvo::Service> m_service;
};

/// GetGuestAccount alone over HTTP at `port`: the account stays "never logged on"; userId
/// (from the name) 0 when it failed.
Guest IssueAt(quint16 port);
/// GetGuestAccount then logon over HTTP at `port`; userId 0 when either failed.
Guest IssueAndLogonAt(quint16 port);

/// RFC 3986 percent-encoding of every byte but the unreserved ones, as the client does.
QByteArray Encoded(const QByteArray& value);
