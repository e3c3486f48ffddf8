// The reader with a COM port mapped to gpsd://: a real gpsd, started here on a free loopback
// port, reads a pseudo-terminal this test plays the receiver on (with gps-sim's sentences, or
// a real receiver's capture). The position follows gpsd; gpsd stopped and started again; a
// gpsd without a fix; one device of two; the multi-constellation captures through gpsd.

#include "gps/KelvoLocation.h"
#include "gps/Motion.h"
#include "tests/support/GpsdProcess.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tools/gps-sim/Simulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <functional>
#include <limits>

using namespace KelvoLocation;

namespace {

constexpr int kReadBoundMs = 1000;

void setSetting(const QString& key, const QString& value)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    s.setValue(key, value);
    s.sync();
}

QByteArray gll(double lat, double lon, bool valid = true)
{
    gpssim::Style style;
    style.valid = valid;
    return QByteArray::fromStdString(gpssim::GllSentence({lat, lon}, 4567800, style));
}

struct Position
{
    float lat;
    float lon;
};

// Within two units in the last place of a single, the reader's rounding, plus the last of the
// nine decimals gpsd prints.
bool agrees(float got, double expected)
{
    const float f = std::fabs(static_cast<float>(expected));
    const double ulp = std::nextafter(f, std::numeric_limits<float>::infinity()) - f;
    return std::fabs(got - expected) <= 2 * ulp + 1e-9;
}

} // namespace

class TestGpsd final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        // The hint about a gpsd on localhost:2947 looks at a port nobody listens on, never at
        // the machine's own gpsd.
        SetLocalGpsdProbe(QStringLiteral("127.0.0.1"), ScriptedHttpServer::closedPort());
    }
    void init()
    {
        REQUIRE_GPSD();
        ResetGpsReader();
        QVERIFY(m_pty.open());
    }
    void cleanup()
    {
        ResetGpsReader();
        m_gpsd.stop();
        m_pty.closeMaster();
    }

    // gpsd not there yet: the built-in position, as for a port that cannot be opened. Then
    // the position follows gpsd; gpsd stopped: "went away", nothing decoded (never the
    // built-in position); started again on its port: the position follows again.
    void followsGpsdAcrossAStopAndAStart()
    {
        QVERIFY(m_gpsd.start({m_pty.slavePath()}));
        const quint16 port = m_gpsd.port();
        m_gpsd.stop();
        setSetting(QStringLiteral("Serial/COM1"), m_gpsd.mapping());

        float lat = 0;
        float lon = 0;
        QVERIFY(boundedRead(lat, lon));
        QCOMPARE(LastRead().state, ReadState::CannotOpen);
        QCOMPARE(lat, 34.0364990234375f);
        QVERIFY2(StateText(LastRead()).contains(QStringLiteral("gpsd 127.0.0.1:%1").arg(port)),
                 qPrintable(StateText(LastRead())));
        QVERIFY(StateText(LastRead()).contains(QLatin1String("showing the built-in position")));

        QVERIFY(m_gpsd.start({m_pty.slavePath()}, port));
        QVERIFY(followsTo(45.48465, -122.8618));
        QCOMPARE(LastRead().state, ReadState::Position);
        QVERIFY2(StateText(LastRead()).startsWith(QLatin1String("COM1: position read")),
                 qPrintable(StateText(LastRead())));
        QVERIFY(followsTo(-33.8568, 151.2153)); // moving on

        m_gpsd.stop();
        QVERIFY(QTest::qWaitFor(
            [&] {
                float tickLat = 0;
                float tickLon = 0;
                boundedRead(tickLat, tickLon);
                return LastRead().state == ReadState::Away;
            },
            5000));
        QVERIFY2(StateText(LastRead()).contains(QLatin1String("gpsd went away")),
                 qPrintable(StateText(LastRead())));
        for (int tick = 0; tick < 3; ++tick) {
            float tickLat = 0;
            float tickLon = 0;
            QVERIFY(boundedRead(tickLat, tickLon));
            QCOMPARE(tickLat, 0.0f); // nothing decoded: the tick shows 0, 0
            QCOMPARE(tickLon, 0.0f);
            QCOMPARE(LastRead().state, ReadState::Away);
        }

        QVERIFY(m_gpsd.start({m_pty.slavePath()}, port));
        QVERIFY(followsTo(45.1, -122.5));
        QCOMPARE(LastRead().state, ReadState::Position);
    }

    // gpsd reports TPVs without a fix for a void fix: nothing is decoded, and the state says so.
    void gpsdWithoutAFixDecodesNothing()
    {
        QVERIFY(m_gpsd.start({m_pty.slavePath()}));
        setSetting(QStringLiteral("Serial/COM1"), m_gpsd.mapping());
        float lat = 1.5f;
        float lon = 2.5f;
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!m_pty.write(gll(45.48465, -122.8618, false)))
                    return false;
                for (int i = 0; i < 5 && !LastRead().gpsdNoFix; ++i) {
                    QThread::msleep(20);
                    boundedRead(lat, lon);
                }
                return LastRead().gpsdNoFix;
            },
            10000));
        QCOMPARE(lat, 1.5f);
        QCOMPARE(lon, 2.5f);
        QCOMPARE(LastRead().state, ReadState::NoPosition);
        QVERIFY2(StateText(LastRead()).startsWith(QLatin1String("COM1: gpsd has no fix")),
                 qPrintable(StateText(LastRead())));
    }

    // With a device in the mapping, only that device's reports count.
    void onlyTheMappedDeviceCounts()
    {
        PtyPair other;
        QVERIFY(other.open());
        QVERIFY(m_gpsd.start({other.slavePath(), m_pty.slavePath()}));
        setSetting(QStringLiteral("Serial/COM1"), m_gpsd.mapping(m_pty.slavePath()));
        m_feedOther = [&] { other.write(gll(10.0, 20.0)); };
        QVERIFY(followsTo(45.48465, -122.8618));
        // The other device goes on sending; it is never read.
        for (int i = 0; i < 10; ++i) {
            m_feedOther();
            QVERIFY(m_pty.write(gll(45.48465, -122.8618)));
            QThread::msleep(50);
            float lat = 0;
            float lon = 0;
            boundedRead(lat, lon);
            QVERIFY(lat == 0.0f || agrees(lat, 45.48465));
        }
        m_feedOther = {};
    }

    // The captures of receivers that send only $GNGLL, through gpsd: every position read
    // agrees with gpsd's own decoding of the capture (its .chk file), or where no .chk came
    // with the capture, with the capture's own GNGLL/GNRMC/GNGGA positions.
    void multiConstellationCaptures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("neo-m8n") << "neo-m8n.log";
        QTest::newRow("quectel-l76k") << "quectel-l76k-nmea.log";
        QTest::newRow("ublox-neo-m9n") << "ublox-neo-m9n-nmea.log";
    }
    void multiConstellationCaptures()
    {
        QFETCH(QString, name);
        const QString path = QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR"))
                                 .filePath(QStringLiteral("tests/gps/data/") + name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QByteArray> lines;
        for (QByteArray line : file.readAll().split('\n')) {
            line = line.trimmed();
            if (!line.isEmpty() && !line.startsWith('#'))
                lines.append(line + "\r\n");
        }
        QVERIFY(!lines.isEmpty());
        const QList<QPair<double, double>> expected = expectedPositions(path, lines);
        QVERIFY(!expected.isEmpty());

        QVERIFY(m_gpsd.start({m_pty.slavePath()}));
        setSetting(QStringLiteral("Serial/COM1"), m_gpsd.mapping());
        float lat = std::numeric_limits<float>::quiet_NaN();
        float lon = lat;
        QVERIFY(QTest::qWaitFor([&] { // connected before the capture starts
            boundedRead(lat, lon);
            return LastRead().state == ReadState::NoPosition;
        }));
        int fixes = 0; // reads that took a fix (several may give the same single)
        const auto check = [&] {
            boundedRead(lat, lon);
            if (LastRead().state != ReadState::Position)
                return;
            ++fixes;
            bool found = false;
            for (const auto& [eLat, eLon] : expected)
                found = found || (agrees(lat, eLat) && agrees(lon, eLon));
            QVERIFY2(found, qPrintable(QStringLiteral("%1, %2 is none of the capture's positions")
                                           .arg(double(lat), 0, 'g', 12)
                                           .arg(double(lon), 0, 'g', 12)));
        };
        for (const QByteArray& line : lines) {
            QVERIFY(m_pty.write(line));
            QThread::usleep(500);
            check();
            if (QTest::currentTestFailed())
                return;
        }
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500) {
            QThread::msleep(20);
            check();
        }
        QVERIFY2(fixes >= 5, qPrintable(QString::number(fixes)));
    }

    // What a real gpsd never sends, from a stand-in beside it: never a crash, no read past its
    // bound, a clear state, and a good report afterwards still counts (on a new connection
    // when the stand-in hung up).
    void badReportsFromAStandIn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<int>("state"); // the reader's state once the bytes are read
        const QByteArray version = "{\"class\":\"VERSION\",\"release\":\"3.22\"}"
                                   "\n";
        QByteArray noise(8192, 0);
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 256);
        QTest::newRow("binary noise") << noise + "\n" << false << int(ReadState::NoPosition);
        QTest::newRow("not JSON") << version + "{not json}\n[1,2\n}}}\n"
                                  << false << int(ReadState::NoPosition);
        QTest::newRow("wrong types")
            << QByteArray("{\"class\":\"TPV\",\"mode\":\"3\",\"lat\":\"north\"}"
                          "\n")
            << false << int(ReadState::NoPosition);
        QTest::newRow("fix beyond the poles")
            << QByteArray("{\"class\":\"TPV\",\"mode\":2,\"lat\":91.5,\"lon\":10}"
                          "\n")
            << false << int(ReadState::NoPosition);
        QTest::newRow("fix without a longitude")
            << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.5}"
                          "\n")
            << false << int(ReadState::NoPosition);
        // Lines that libgps's own parser never returned from.
        QTest::newRow("a second class tag")
            << QByteArray("{\"class\":\"TPV\",\"mode\":2,\"lat\":1e4,\"mode\":\"3\",\"class\":"
                          "\"TPV\",\"mode\":2,\"lat\":1e4,\"mode\":\"3\",\"lat\":\"north\"}\n")
            << false << int(ReadState::NoPosition);
        QTest::newRow("a class tag only inside")
            << QByteArray("{\"clXss\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\","
                          "\"path\":\"/dev/ttyACM0\"}]}\n")
            << false << int(ReadState::NoPosition);
        QTest::newRow("an object, then a malformed one")
            << QByteArray("{\"class\":\"TPV\",\"mode\":3}z{\"class\":\"TPV\",%\"mode\":3}\n")
            << false << int(ReadState::NoPosition);
        QTest::newRow("huge object")
            << "{\"class\":\"TPV\",\"mode\":2,\"lat\":1,\"lon\":2,\"x\":\"" +
                   QByteArray(1 << 20, 'x') + "\"}\n"
            << false << int(ReadState::NoPosition);
        QTest::newRow("half an object, then the end")
            << version + "{\"class\":\"TPV\",\"mode\":2,\"lat\":45.4" << true
            << int(ReadState::Away);
        QTest::newRow("closed at once") << QByteArray() << true << int(ReadState::Away);
    }
    void badReportsFromAStandIn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        QFETCH(int, state);
        QTcpServer standIn;
        QVERIFY(standIn.listen(QHostAddress::LocalHost));
        setSetting(QStringLiteral("Serial/COM1"),
                   QStringLiteral("gpsd://127.0.0.1:%1").arg(standIn.serverPort()));
        float lat = 1.5f;
        float lon = 2.5f;
        QVERIFY(boundedRead(lat, lon)); // connects
        QCOMPARE(LastRead().state, ReadState::NoPosition);
        QVERIFY(standIn.waitForNewConnection(5000));
        QTcpSocket* peer = standIn.nextPendingConnection();
        peer->write(bytes);
        QVERIFY(QTest::qWaitFor(
            [&] {
                peer->waitForBytesWritten(10);
                return peer->bytesToWrite() == 0 && boundedRead(lat, lon);
            },
            10000));
        if (hangUp) {
            peer->disconnectFromHost();
            if (peer->state() != QAbstractSocket::UnconnectedState)
                peer->waitForDisconnected(1000);
        }
        QTest::qWait(50);
        QVERIFY(boundedRead(lat, lon));
        QCOMPARE(int(LastRead().state), state);
        QCOMPARE(lat, 1.5f);
        QCOMPARE(lon, 2.5f);
        QVERIFY(!StateText(LastRead()).isEmpty());

        if (hangUp) {
            QVERIFY(boundedRead(lat, lon)); // connects again
            QVERIFY(standIn.waitForNewConnection(5000));
            peer = standIn.nextPendingConnection();
        }
        peer->write("{\"class\":\"TPV\",\"mode\":2,\"lat\":45.5,\"lon\":-122.5}"
                    "\n");
        QVERIFY(peer->waitForBytesWritten(1000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                boundedRead(lat, lon);
                return LastRead().state == ReadState::Position;
            },
            5000));
        QCOMPARE(lat, 45.5f);
        QCOMPARE(lon, -122.5f);
    }

    // gpsd's speed and track reach the motion beside the position, checked as the sentences'
    // are; a TPV without them leaves the motion to the fixes.
    void motionFromTpv_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<double>("speed"); // NaN: unknown
        QTest::addColumn<double>("course");
        const double unknown = std::numeric_limits<double>::quiet_NaN();
        const QByteArray still = "{\"class\":\"TPV\",\"mode\":2,\"lat\":45.5,\"lon\":-122.5}";
        QTest::newRow("speed and track")
            << still
            << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.5,\"lon\":-122.5,"
                          "\"track\":87.5,\"speed\":12.3}")
            << 12.3 << 87.5;
        QTest::newRow("negative speed, track 360")
            << still
            << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.5,\"lon\":-122.5,"
                          "\"track\":360,\"speed\":-1}")
            << unknown << unknown;
        QTest::newRow("10^6 knots") << still
                                    << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.5,"
                                                  "\"lon\":-122.5,\"speed\":514444}")
                                    << unknown << unknown;
        // 0.0003 degrees north, about 33 m: a course of 0 from the two fixes.
        QTest::newRow("neither: from the fixes")
            << still << QByteArray("{\"class\":\"TPV\",\"mode\":2,\"lat\":45.5003,\"lon\":-122.5}")
            << -1.0 << 0.0;
    }
    void motionFromTpv()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(double, speed);
        QFETCH(double, course);
        QTcpServer standIn;
        QVERIFY(standIn.listen(QHostAddress::LocalHost));
        setSetting(QStringLiteral("Serial/COM1"),
                   QStringLiteral("gpsd://127.0.0.1:%1").arg(standIn.serverPort()));
        float lat = 0;
        float lon = 0;
        QVERIFY(boundedRead(lat, lon)); // connects
        QVERIFY(standIn.waitForNewConnection(5000));
        QTcpSocket* peer = standIn.nextPendingConnection();
        for (const QByteArray& line : {first, second}) {
            peer->write(line + "\n");
            QVERIFY(peer->waitForBytesWritten(1000));
            // A read without a new line decodes nothing: Position is this line's.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    boundedRead(lat, lon);
                    return LastRead().state == ReadState::Position;
                },
                5000));
            QThread::msleep(200); // the fixes' track needs time between them
        }
        const Motion m = LastMotion();
        if (speed < 0) // from the fixes: some speed, whatever the test's pace
            QVERIFY(m.speedMps && *m.speedMps > 0);
        else if (std::isnan(speed))
            QVERIFY(!m.speedMps);
        else
            QCOMPARE(m.speedMps, speed);
        if (std::isnan(course))
            QVERIFY(!m.courseDeg);
        else
            QVERIFY2(m.courseDeg && std::fabs(*m.courseDeg - course) < 0.01,
                     qPrintable(QString::number(m.courseDeg.value_or(-1))));
    }

    // A real gpsd reading gps-sim's RMC from the pseudo-terminal reports its speed and track.
    void realGpsdReportsTheRmcMotion()
    {
        QVERIFY(m_gpsd.start({m_pty.slavePath()}));
        setSetting(QStringLiteral("Serial/COM1"), m_gpsd.mapping());
        gpssim::Fix fix;
        fix.point = {45.48465, -122.8618};
        fix.speedKmh = 90;
        fix.courseDeg = 54.7;
        m_feedOther = [&] {
            m_pty.write(QByteArray::fromStdString(gpssim::RmcSentence(fix, 4567800, "221226") +
                                                  gpssim::VtgSentence(fix)));
        };
        QVERIFY(followsTo(45.48465, -122.8618));
        QVERIFY(QTest::qWaitFor(
            [&] {
                m_feedOther();
                m_pty.write(gll(45.48465, -122.8618));
                QThread::msleep(50);
                float lat = 0;
                float lon = 0;
                boundedRead(lat, lon);
                return LastMotion().courseDeg.has_value();
            },
            10000));
        m_feedOther = nullptr;
        QVERIFY2(std::fabs(LastMotion().speedMps.value_or(-1) - 25.0) < 0.01,
                 qPrintable(QString::number(LastMotion().speedMps.value_or(-1))));
        QVERIFY(std::fabs(*LastMotion().courseDeg - 54.7) < 0.01);
    }

    // A mapping that cannot be right is refused at once with the reason; a host that does not
    // resolve never holds a read past its bound (one that does not answer: tst_gpsdconnect).
    void badMappings_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("why"); // in the state line
        QTest::newRow("port not a number") << "gpsd://localhost:29x7"
                                           << "bad port \"29x7\"";
        QTest::newRow("port 0") << "gpsd://localhost:0"
                                << "bad port \"0\"";
        QTest::newRow("port beyond 65535") << "gpsd://localhost:65536"
                                           << "bad port";
        QTest::newRow("empty port") << "gpsd://localhost:"
                                    << "empty port";
        QTest::newRow("host with a blank") << "gpsd://my host:2947"
                                           << "bad host";
        QTest::newRow("host with a quote") << "gpsd://a\"b"
                                           << "bad host";
        QTest::newRow("IPv6 without brackets") << "gpsd://::1:2947"
                                               << "in brackets";
        QTest::newRow("bracket not closed") << "gpsd://[::1:2947"
                                            << "lacks its";
        QTest::newRow("name that does not resolve") << "gpsd://no-such-host.invalid"
                                                    << "";
    }
    void badMappings()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, why);
        setSetting(QStringLiteral("Serial/COM1"), mapping);
        // A slow name service may keep the lookup under way for a few reads: nothing decoded.
        QVERIFY(QTest::qWaitFor(
            [&] {
                float lat = 0;
                float lon = 0;
                return !boundedRead(lat, lon) || LastRead().state != ReadState::Connecting ||
                       lat != 0.0f;
            },
            15000));
        for (int tick = 0; tick < 3; ++tick) {
            float lat = 0;
            float lon = 0;
            QVERIFY(boundedRead(lat, lon));
            QCOMPARE(LastRead().state, ReadState::CannotOpen);
            QCOMPARE(lat, 34.0364990234375f); // never opened: the built-in position
        }
        const QString text = StateText(LastRead());
        QVERIFY2(text.startsWith(QLatin1String("COM1: cannot open")) && text.contains(why),
                 qPrintable(text));
    }

private:
    // A read within the read bound; false when it took longer.
    static bool boundedRead(float& lat, float& lon)
    {
        QElapsedTimer clock;
        clock.start();
        ReadGpsPosition(lat, lon);
        const qint64 took = clock.elapsed();
        if (took > kReadBoundMs)
            qWarning("a read took %lld ms", took);
        return took <= kReadBoundMs;
    }

    // Sends the position until the reader shows it.
    bool followsTo(double lat, double lon)
    {
        float gotLat = 0;
        float gotLon = 0;
        return QTest::qWaitFor(
            [&] {
                if (m_feedOther)
                    m_feedOther();
                if (!m_pty.write(gll(lat, lon)))
                    return false;
                QThread::msleep(50);
                boundedRead(gotLat, gotLon);
                return agrees(gotLat, lat) && agrees(gotLon, lon);
            },
            10000);
    }

    static QList<QPair<double, double>> expectedPositions(const QString& path,
                                                          const QList<QByteArray>& lines)
    {
        QList<QPair<double, double>> out;
        QFile chk(path + QStringLiteral(".chk"));
        if (chk.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : chk.readAll().split('\n')) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o.value(QLatin1String("class")).toString() == QLatin1String("TPV") &&
                    o.contains(QLatin1String("lat")))
                    out.append({o.value(QLatin1String("lat")).toDouble(),
                                o.value(QLatin1String("lon")).toDouble()});
            }
            return out;
        }
        // Where the latitude field sits in each sentence that carries a position.
        const QList<QPair<QByteArray, int>> kinds{{"GLL", 1}, {"RMC", 3}, {"GGA", 2}};
        for (const QByteArray& line : lines) {
            const QList<QByteArray> f = line.trimmed().split(',');
            for (const auto& [kind, at] : kinds) {
                if (f.size() <= at + 3 || f[0].mid(3) != kind)
                    continue;
                bool okLat = false;
                bool okLon = false;
                const double vLat = f[at].toDouble(&okLat);
                const double vLon = f[at + 2].toDouble(&okLon);
                if (okLat && okLon)
                    out.append({(std::floor(vLat / 100) + std::fmod(vLat, 100) / 60) *
                                    (f[at + 1] == "S" ? -1 : 1),
                                (std::floor(vLon / 100) + std::fmod(vLon, 100) / 60) *
                                    (f[at + 3] == "W" ? -1 : 1)});
            }
        }
        return out;
    }

    QTemporaryDir m_config;
    PtyPair m_pty;
    GpsdProcess m_gpsd;
    std::function<void()> m_feedOther;
};

QTEST_GUILESS_MAIN(TestGpsd)
#include "tst_gpsd.moc"
