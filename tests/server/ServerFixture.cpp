/*
 * Brings up a kelvo service inside the test process and plays its client over HTTP. Start and
 * StartBeside open a storage and pass its target to Open, which completes the settings and goes on
 * to Restart; that one also serves a later restart on the same storage. A PostgreSQL fixture works
 * in a schema of its own, chosen through the URL's search path. The guest helpers read the XML
 * replies and report failure as userId 0.
 */
#include "tests/server/ServerFixture.h"

#include "tests/server/HttpProbe.h"

#include <QDir>
#include <QRandomGenerator>
#include <QUrl>

#include <libpq-fe.h>
#include <pugixml.hpp>

bool RunSql(const QByteArray& url, const QByteArray& sql)
{
    // PQconnectdb hands back an object for a failed connection too, so its error text can be read
    // below and PQfinish is due either way.
    PGconn* conn = PQconnectdb(url.constData());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        // Keeps notices, such as the list of objects a DROP with CASCADE takes along, out of the
        // test output.
        PQclear(PQexec(conn, "SET client_min_messages = warning"));
        PGresult* r = PQexec(conn, sql.constData());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    if (!ok)
        qWarning("PostgreSQL %s: %s", url.constData(), PQerrorMessage(conn));
    PQfinish(conn);
    return ok;
}

QByteArray PgTestUrl()
{
    return qgetenv("KELVO_TEST_PG_URL");
}

PgSchema::~PgSchema()
{
    // The name is set once CREATE SCHEMA has succeeded, so a failed Create leaves nothing to drop.
    if (!m_name.isEmpty())
        RunSql(m_baseUrl, "DROP SCHEMA IF EXISTS " + m_name + " CASCADE");
}

bool PgSchema::Create(const QByteArray& baseUrl)
{
    // A random name of letters and digits only: it goes into SQL as an identifier.
    const QByteArray name = "t" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    // An empty URL must not reach libpq, which would fall back on its default connection settings.
    if (baseUrl.isEmpty() || !RunSql(baseUrl, "CREATE SCHEMA " + name))
        return false;
    m_baseUrl = baseUrl;
    m_name = name;
    // Decoded, the option reads -csearch_path=NAME,public; a URL that has parameters already gets
    // it after an & instead of a ?.
    m_url = baseUrl + (baseUrl.contains('?') ? "&" : "?") + "options=-csearch_path%3D" + name +
            "%2Cpublic";
    return true;
}

QByteArray Encoded(const QByteArray& value)
{
    return QUrl::toPercentEncoding(QString::fromUtf8(value));
}

bool ServerFixture::Start(const std::vector<kelvo::Site>& sites, const kelvo::ServerConfig& config,
                          Backend backend)
{
    std::string target = (m_dir.path() + QStringLiteral("/sites.sqlite")).toStdString();
    if (backend == Backend::Postgres) {
        if (!m_schema.Create(m_pgUrl.isEmpty() ? PgTestUrl() : m_pgUrl))
            return false;
        target = m_schema.Url().toStdString();
    }
    if (!m_dir.isValid() || !QDir().mkpath(PicturesDir()))
        return false;
    auto opened = kelvo::OpenStorage(target);
    if (!opened) {
        qWarning("database: %s", opened.Error().c_str());
        return false;
    }
    m_db = std::move(*opened);
    if (const auto stored = m_db->ReplaceSites(sites, {}); !stored) {
        qWarning("database: %s", stored.Error().c_str());
        return false;
    }
    return Open(target, config);
}

bool ServerFixture::StartBeside(const ServerFixture& other, const kelvo::ServerConfig& config)
{
    if (!m_dir.isValid() || !QDir().mkpath(PicturesDir()))
        return false;
    // Empty until `other` has started. The file or schema stays the property of `other`, which
    // therefore has to outlive this fixture.
    auto opened = kelvo::OpenStorage(other.m_target);
    if (!opened) {
        qWarning("database: %s", opened.Error().c_str());
        return false;
    }
    m_db = std::move(*opened);
    return Open(other.m_target, config);
}

bool ServerFixture::Open(const std::string& target, const kelvo::ServerConfig& config)
{
    m_target = target;
    m_settings.server = config;
    m_settings.server.host = "127.0.0.1";
    // Port 0 lets the system choose at each start, so read Port() again after a Restart.
    m_settings.server.port = 0;
    if (m_settings.server.threads == 0)
        m_settings.server.threads = 2;
    m_settings.picturesDir = PicturesDir().toStdString();
    m_settings.accounts.clock = [this] { return clock.load(); };
    return Restart();
}

bool ServerFixture::Restart()
{
    Stop();
    auto started = kelvo::Service::Start(*m_db, m_settings);
    if (!started) {
        qWarning("server: %s", started.Error().c_str());
        return false;
    }
    m_service = std::move(*started);
    return true;
}

// Without this call the members go in reverse order of declaration: service, storage, schema,
// folder.
void ServerFixture::Stop()
{
    if (!m_service)
        return;
    m_service->Stop();
    m_service->Wait();
    m_service.reset();
}

Guest ServerFixture::IssueAndLogon()
{
    return IssueAndLogonAt(Port());
}

quint16 ServerFixture::MetricsPort() const
{
    // "http://127.0.0.1:PORT/metrics"
    const QString url = m_service ? QString::fromStdString(m_service->MetricsUrl()) : QString();
    // Split at ':', the third piece is "40123/metrics", and its part before '/' is the port,
    // 40123. No service or an empty URL gives 0.
    return static_cast<quint16>(url.section(u':', 2).section(u'/', 0, 0).toUInt());
}

Guest IssueAt(quint16 port)
{
    Guest guest;
    const HttpAnswer issued =
        Get(port, "/KelvoLocationService/location.asmx/GetGuestAccount?&system=Ulvane!");
    pugi::xml_document doc;
    if (issued.status != 200 || !doc.load_buffer(issued.body.constData(), issued.body.size()))
        return guest;
    guest.name = doc.select_node("kelvo/account/id").node().text().get();
    guest.password = doc.select_node("kelvo/account/password").node().text().get();
    // "guest123" gives 123; a rest that is no number gives 0.
    guest.userId = guest.name.startsWith("guest") ? guest.name.mid(5).toInt() : 0;
    return guest;
}

Guest IssueAndLogonAt(quint16 port)
{
    Guest guest = IssueAt(port);
    // The id taken from the name must not pass for a logon: from here on it comes from the logon
    // reply, where a missing attribute reads as 0.
    guest.userId = 0;
    if (guest.name.isEmpty())
        return guest;
    const HttpAnswer logon =
        Get(port, "/KelvoLocationService/location.asmx/logon?username=" + Encoded(guest.name) +
                      "&password=" + Encoded(guest.password) + "&system=Ulvane!");
    pugi::xml_document answer;
    if (logon.status != 200 || !answer.load_buffer(logon.body.constData(), logon.body.size()))
        return guest;
    guest.userId = answer.select_node("kelvo/user/@id").attribute().as_int();
    return guest;
}
