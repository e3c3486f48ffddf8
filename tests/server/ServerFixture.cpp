#include "ServerFixture.h"

#include "HttpProbe.h"

#include <QDir>
#include <QUrl>

#include <pugixml.hpp>

QByteArray Encoded(const QByteArray& value)
{
    return QUrl::toPercentEncoding(QString::fromUtf8(value));
}

bool ServerFixture::Start(const std::vector<kelvo::Site>& sites, kelvo::ServerConfig config)
{
    if (!m_dir.isValid() || !QDir().mkpath(PicturesDir()))
        return false;
    std::string error;
    m_db = kelvo::Database::Open((m_dir.path() + QStringLiteral("/sites.sqlite")).toStdString(), error);
    if (!m_db || !m_db->ReplaceSites(sites, {}, error)) {
        qWarning("database: %s", error.c_str());
        return false;
    }
    m_config = std::move(config);
    m_config.host = "127.0.0.1";
    m_config.port = 0;
    m_config.dbPath = m_db->Path();
    m_config.picturesDir = PicturesDir().toStdString();
    if (m_config.threads == 0)
        m_config.threads = 2;
    m_config.accounts.clock = [this] { return clock.load(); };
    return Restart();
}

bool ServerFixture::Restart()
{
    Stop();
    m_server = std::make_unique<kelvo::HttpServer>(m_config, *m_db);
    if (const auto error = m_server->Start()) {
        qWarning("server: %s", error->c_str());
        return false;
    }
    return true;
}

void ServerFixture::Stop()
{
    if (!m_server)
        return;
    m_server->Stop();
    m_server->Wait();
    m_server.reset();
}

Guest ServerFixture::IssueAndLogon()
{
    Guest guest;
    const HttpAnswer issued = Get(Port(), "/KelvoLocationService/location.asmx/GetGuestAccount?&system=Ulvane!");
    pugi::xml_document doc;
    if (issued.status != 200 || !doc.load_buffer(issued.body.constData(), issued.body.size()))
        return guest;
    guest.name = doc.select_node("kelvo/account/id").node().text().get();
    guest.password = doc.select_node("kelvo/account/password").node().text().get();
    const HttpAnswer logon = Get(Port(), "/KelvoLocationService/location.asmx/logon?username=" + Encoded(guest.name)
                                             + "&password=" + Encoded(guest.password) + "&system=Ulvane!");
    pugi::xml_document answer;
    if (logon.status != 200 || !answer.load_buffer(logon.body.constData(), logon.body.size()))
        return guest;
    guest.userId = answer.select_node("kelvo/user/@id").attribute().as_int();
    return guest;
}
