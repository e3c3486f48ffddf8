#pragma once
// Two scripted servers on loopback, new for each case: the one the client is pointed at, and a
// second host, for the redirects that must or must not be followed there. 127.0.0.1 and
// localhost are two hosts to the client.

#include "tests/support/ScriptedHttpServer.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace fixture {

class ServerPair final
{
public:
    /// Fresh servers, both listening; false when either cannot listen.
    bool start()
    {
        m_server = std::make_unique<ScriptedHttpServer>();
        m_otherHost = std::make_unique<ScriptedHttpServer>();
        return m_server->listen() && m_otherHost->listen();
    }
    void stop()
    {
        m_server.reset();
        m_otherHost.reset();
    }

    ScriptedHttpServer& server() const { return *m_server; }
    ScriptedHttpServer& otherHost() const { return *m_otherHost; }

    /// `target` (a path and query) on the first server.
    QString url(const QByteArray& target) const
    {
        return m_server->origin() + QString::fromLatin1(target);
    }
    /// The second server as the other host, localhost.
    QString otherOrigin() const
    {
        return QStringLiteral("http://localhost:%1").arg(m_otherHost->port());
    }

private:
    std::unique_ptr<ScriptedHttpServer> m_server;
    std::unique_ptr<ScriptedHttpServer> m_otherHost;
};

} // namespace fixture
