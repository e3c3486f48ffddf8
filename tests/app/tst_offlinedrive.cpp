// A drive through the real main window with Service/Offline on, against the real kelvo-service
// behind a loopback relay: the service is stopped mid-drive (or hangs, or answers 500), and the
// warning for the next site still comes, from the cache, with the state line saying so and the
// history marking it; the service back, its answers count again. With the cache off, a failed
// query stays silent as before.

#include "alerts/AlertHistory.h"
#include "app/Ulvane.h"
#include "service/Globals.h"
#include "service/OfflineSites.h"
#include "service/XmlDocument.h"

#include "common/NumberText.h"

#include "server/Geo.h"

#include "tests/support/AppFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Relays each connection to the service, or fails it as told.
class Relay final : public QObject
{
public:
    enum class Mode { Forward, Hang, Error500 };
    Mode mode = Mode::Forward;
    quint16 target = 0;

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept);
        return m_server.listen(QHostAddress::LocalHost);
    }
    QString origin() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }

private:
    // The mode counts for each request as it comes, kept-alive connections included.
    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            client->setParent(this);
            auto* upstream = new QTcpSocket(client);
            connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                if (mode == Mode::Hang) {
                    client->readAll(); // read, never answered
                    upstream->abort();
                } else if (mode == Mode::Error500) {
                    client->readAll();
                    upstream->abort();
                    client->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n"
                                  "Connection: close\r\n\r\noops!");
                    client->disconnectFromHost();
                } else if (upstream->state() == QAbstractSocket::ConnectedState) {
                    upstream->write(client->readAll());
                }
            });
            connect(upstream, &QTcpSocket::connected, upstream,
                    [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(upstream, &QTcpSocket::disconnected, client, [this, client] {
                if (mode == Mode::Forward)
                    client->disconnectFromHost();
            });
            connect(upstream, &QTcpSocket::errorOccurred, client, [this, client] {
                if (mode == Mode::Forward)
                    client->abort();
            });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::abort);
            upstream->connectToHost(QHostAddress::LocalHost, target);
        }
    }

    QTcpServer m_server;
};

// The road: due east from 34, -81, a site every 3000 feet, 200 feet north of it.
constexpr double RoadLat = 34.0;
constexpr double RoadLon = -81.0;
constexpr int Sites = 8;

void roadPoint(double feet, double& lat, double& lon)
{
    kelvo::Destination(RoadLat, RoadLon, 90, feet, lat, lon);
}

QByteArray roadCsv()
{
    QByteArray csv = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    for (int i = 1; i <= Sites; ++i) {
        double lat = 0, lon = 0, north = 0, ignored = 0;
        roadPoint(i * 3000.0, lat, lon);
        kelvo::Destination(lat, lon, 0, 200, north, ignored);
        csv += QByteArray::number(i) + ",2," + QByteArray::number(north, 'g', 17) + ',' +
               QByteArray::number(lon, 'g', 17) + ",Site " + QByteArray::number(i) +
               ",On the road,,Speed camera\n";
    }
    return csv;
}

QString stateLine(const Ulvane& w)
{
    return w.findChild<QLabel*>(QStringLiteral("txtGpsState"))->accessibleName();
}

} // namespace

class tst_OfflineDrive final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void warningsComeFromTheCacheWhileTheServiceIsAway_data();
    void warningsComeFromTheCacheWhileTheServiceIsAway();
    void withoutTheCacheAFailedQueryStaysSilent();

private:
    bool startService();
    // Drives from `fromFeet` to `toFeet` along the road in steps of 500 feet.
    void drive(Ulvane& w, int fromFeet, int toFeet);

    QTemporaryDir m_dir;
    QTemporaryDir m_config;
    KelvoServiceProcess m_service;
    Relay m_relay;
};

bool tst_OfflineDrive::startService()
{
    if (!m_service.start({"--listen", "127.0.0.1:0", "--db", m_dir.filePath("road.sqlite")}))
        return false;
    m_relay.target = m_service.port();
    return true;
}

void tst_OfflineDrive::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile csv(m_dir.filePath("road.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(roadCsv());
    csv.close();
    const auto imported = KelvoServiceProcess::run(
        {"--db", m_dir.filePath("road.sqlite"), "--import", csv.fileName()});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    QVERIFY(startService());
    QVERIFY(m_relay.listen());
    // A hanging service costs the tick its time-out: short here.
    XmlDocument::setLoadLimits(1500, XmlDocument::loadMaxBytes());
}

void tst_OfflineDrive::cleanup()
{
    m_relay.mode = Relay::Mode::Forward;
    if (m_service.process().state() != QProcess::Running)
        QVERIFY(startService());
    Globals::Reset();
}

void tst_OfflineDrive::drive(Ulvane& w, int fromFeet, int toFeet)
{
    for (int feet = fromFeet; feet <= toFeet; feet += 500) {
        double lat = 0, lon = 0;
        roadPoint(feet, lat, lon);
        Globals::PositionKnown = -1;
        Globals::CurrentLatitude = static_cast<float>(lat);
        Globals::CurrentLongitude = static_cast<float>(lon);
        w.ProximityCheck();
    }
}

void tst_OfflineDrive::warningsComeFromTheCacheWhileTheServiceIsAway_data()
{
    QTest::addColumn<QString>("away");
    QTest::newRow("stopped") << "stopped";
    QTest::newRow("hanging") << "hanging";
    QTest::newRow("answering 500") << "500";
}

void tst_OfflineDrive::warningsComeFromTheCacheWhileTheServiceIsAway()
{
    QFETCH(QString, away);
    QTemporaryDir home;
    // QSettings keeps the first settings folder it is shown: one for every case.
    fixture::writeSettings(m_config,
                           "[Service]\nOrigin=" + m_relay.origin().toUtf8() + "\nOffline=true\n");
    qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
    fixture::Recorder recorder;
    ulvane::alerts::AlertServices services = recorder.services();
    services.historyPath = home.filePath("history.sqlite");
    Ulvane w(services);
    w.LocCheckTimer()->stop();
    ulvane::offline::OfflineSites* cache = w.OfflineCache();
    QVERIFY(cache);

    // Online past sites 1 and 2; the area comes meanwhile.
    drive(w, 0, 6000);
    QTRY_VERIFY_WITH_TIMEOUT(cache->CurrentArea() && !cache->Busy(), 20000);
    QCOMPARE(int(cache->CurrentArea()->sites.size()), Sites);
    QVERIFY(QFileInfo::exists(home.filePath("cache/Ulvane/sites.sqlite")));
    QCOMPARE(recorder.messages().size(), 2);
    QVERIFY2(stateLine(w).startsWith("GPS: "), qPrintable(stateLine(w)));

    if (away == "stopped")
        QCOMPARE(m_service.terminate(), 0);
    else
        m_relay.mode = away == "hanging" ? Relay::Mode::Hang : Relay::Mode::Error500;

    // Sites 3 and 4 warn from the cache, as they would have from the service.
    drive(w, 6500, 12000);
    const QStringList messages = recorder.messages();
    QCOMPARE(messages.size(), 4);
    QVERIFY(messages[2].startsWith("WARNING! You are within "));
    QVERIFY(messages[2].endsWith(" feet of a Speed camera site."));
    QVERIFY(w.findChild<QLabel*>(QStringLiteral("txtTitle"))->text() == "Site 4");
    QVERIFY(cache->AnsweringFromCache());
    QVERIFY2(stateLine(w).startsWith("offline: 8 sites cached 0 min ago; GPS: "),
             qPrintable(stateLine(w)));

    // Beyond the area: nothing cached there, said so.
    Globals::CurrentLatitude = 40.0f;
    w.ProximityCheck();
    QVERIFY2(stateLine(w).startsWith("offline, no sites cached here"), qPrintable(stateLine(w)));

    // The history marks what the cache answered.
    {
        ulvane::alerts::AlertHistory history(services.historyPath);
        QList<ulvane::alerts::AlertEntry> entries;
        QTRY_VERIFY_WITH_TIMEOUT((entries = history.Entries().value_or(entries)).size() == 4,
                                 10000);
        QVERIFY(entries[0].fromCache && entries[1].fromCache);   // newest first
        QVERIFY(!entries[2].fromCache && !entries[3].fromCache); // from the service
    }

    // The service back: its answers count at the next position.
    m_relay.mode = Relay::Mode::Forward;
    if (away == "stopped")
        QVERIFY(startService());
    drive(w, 14500, 15000);
    QVERIFY(!cache->AnsweringFromCache());
    QCOMPARE(recorder.messages().size(), 5);
    QVERIFY2(stateLine(w).startsWith("GPS: "), qPrintable(stateLine(w)));
}

void tst_OfflineDrive::withoutTheCacheAFailedQueryStaysSilent()
{
    QTemporaryDir home;
    fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_relay.origin().toUtf8() + "\n");
    qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
    fixture::Recorder recorder;
    ulvane::alerts::AlertServices services = recorder.services();
    services.historyPath = home.filePath("history.sqlite");
    Ulvane w(services);
    w.LocCheckTimer()->stop();
    QVERIFY(!w.OfflineCache());
    drive(w, 0, 3000);
    QCOMPARE(recorder.messages().size(), 1);
    m_relay.mode = Relay::Mode::Error500;
    drive(w, 3500, 6000);
    QCOMPARE(recorder.messages().size(), 1);
    QVERIFY(!QFileInfo::exists(home.filePath("cache")));
}

QTEST_MAIN(tst_OfflineDrive)
#include "tst_offlinedrive.moc"
