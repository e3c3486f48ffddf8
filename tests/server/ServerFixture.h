#pragma once
// A kelvo-service running in this process on a free loopback port, over a database of the
// test's own sites, with a clock the test moves.

#include "HttpServer.h"
#include "SiteStore.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <vector>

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

    /// Opens the database in a temporary folder, stores `sites` and starts the server.
    bool Start(const std::vector<kelvo::Site>& sites, kelvo::ServerConfig config = {});
    /// Stops the server and starts another on the same database (a restart).
    bool Restart();
    void Stop();

    quint16 Port() const { return m_server ? m_server->Port() : 0; }
    QString Origin() const { return QString::fromStdString(m_server->Origin()); }
    QString Dir() const { return m_dir.path(); }
    QString PicturesDir() const { return m_dir.path() + QStringLiteral("/pictures"); }

    std::atomic<std::int64_t> clock{1'000'000};

    /// GetGuestAccount then logon over HTTP; userId 0 when either failed.
    Guest IssueAndLogon();

private:
    QTemporaryDir m_dir;
    kelvo::ServerConfig m_config;
    std::unique_ptr<kelvo::Database> m_db;
    std::unique_ptr<kelvo::HttpServer> m_server;
};

/// RFC 3986 percent-encoding of every byte but the unreserved ones, as the client does.
QByteArray Encoded(const QByteArray& value);
