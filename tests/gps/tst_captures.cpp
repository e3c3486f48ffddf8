// Real receiver captures (gpsd's regression logs in data/) through a pseudo-terminal and the
// reader, and the positions decoded from their $GPGLL sentences against gpsd's own readings.

#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMultiHash>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

QString dataDir()
{
    return QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/gps/data"));
}

// What the receiver sent: the capture without its "#" comments, each line ended by CR LF as on
// the wire (gpsd stores some captures with LF alone).
QList<QByteArray> receivedLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        lines.append(line + "\r\n");
    }
    return lines;
}

// "172330.895" or "225309" -> milliseconds of the day; -1 when not a time.
qint64 gllMilliseconds(const QByteArray& field)
{
    if (field.size() < 6)
        return -1;
    bool ok = false;
    const int hh = field.left(2).toInt(&ok);
    if (!ok)
        return -1;
    const int mm = field.mid(2, 2).toInt(&ok);
    if (!ok)
        return -1;
    const double ss = field.mid(4).toDouble(&ok);
    if (!ok)
        return -1;
    return (hh * 3600 + mm * 60) * 1000LL + std::llround(ss * 1000);
}

// "2001-06-06T22:53:09.000Z" -> milliseconds of the day.
qint64 tpvMilliseconds(const QString& time)
{
    const qsizetype t = time.indexOf(QLatin1Char('T'));
    if (t < 0)
        return -1;
    QString clock = time.mid(t + 1);
    clock.remove(QLatin1Char('Z'));
    const QStringList parts = clock.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return -1;
    return (parts[0].toInt() * 3600 + parts[1].toInt() * 60) * 1000LL +
           std::llround(parts[2].toDouble() * 1000);
}

struct Fix
{
    double lat;
    double lon;
};

// gpsd's TPV readings by time of day.
QMultiHash<qint64, Fix> gpsdFixes(const QString& chkPath)
{
    QMultiHash<qint64, Fix> fixes;
    QFile file(chkPath);
    if (!file.open(QIODevice::ReadOnly))
        return fixes;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.startsWith('{'))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QLatin1String("class")).toString() != QLatin1String("TPV") ||
            !o.contains(QLatin1String("lat")) || !o.contains(QLatin1String("lon")))
            continue;
        const qint64 ms = tpvMilliseconds(o.value(QLatin1String("time")).toString());
        if (ms >= 0)
            fixes.insert(ms, Fix{o.value(QLatin1String("lat")).toDouble(),
                                 o.value(QLatin1String("lon")).toDouble()});
    }
    return fixes;
}

double floatUlp(double value)
{
    const float f = std::fabs(static_cast<float>(value));
    return std::nextafter(f, std::numeric_limits<float>::infinity()) - f;
}

} // namespace

class TestCaptures final : public QObject
{
    Q_OBJECT
private slots:
    void init() { KelvoLocation::ResetGpsReader(); }
    void cleanup() { KelvoLocation::ResetGpsReader(); }

    void captures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("matched"); // $GPGLL fixes with a gpsd reading at the same time
        QTest::newRow("GPSmap-76S") << "GPSmap-76S.log" << 0; // status V, gpsd reports no fix
        QTest::newRow("bt451") << "bt451.log" << 12;
        QTest::newRow("garmin48") << "garmin48.log" << 7;
        QTest::newRow("magellan315") << "magellan315.log" << 2;
        QTest::newRow("neo-m8n") << "neo-m8n.log" << 0; // GNGLL only
        QTest::newRow("nl551e") << "nl551e.log" << 14;
        QTest::newRow("pharos-360") << "pharos-360.log" << 20;
        QTest::newRow("quectel-l76k") << "quectel-l76k-nmea.log" << 0; // no gpsd reading
        QTest::newRow("skytraq") << "skytraq.log" << 0;                // zeros, status V
        QTest::newRow("st-teseo-liv3f") << "st-teseo-liv3f.log" << 28;
        QTest::newRow("telit-he910") << "telit-he910.log" << 0; // no gpsd reading
        QTest::newRow("ublox-lea-5h") << "ublox-lea-5h.log" << 18;
        QTest::newRow("ublox-neo-m9n") << "ublox-neo-m9n-nmea.log" << 0; // GNGLL only
    }

    // Every byte of the capture reaches the reader unchanged, and the reader ends at the
    // capture's last $GPGLL position (decoded here in double precision, without the reader).
    void readThroughThePort_data() { captures_data(); }
    void readThroughThePort()
    {
        QFETCH(QString, name);
        const QList<QByteArray> lines = receivedLines(QDir(dataDir()).filePath(name));
        QVERIFY2(!lines.isEmpty(), qPrintable(name));

        double expectLat = std::nan("");
        double expectLon = std::nan("");
        for (const QByteArray& line : lines) {
            const QList<QByteArray> f = line.trimmed().split(',');
            bool okLat = false;
            bool okLon = false;
            if (f.size() < 5 || f[0] != "$GPGLL")
                continue;
            const double vLat = f[1].toDouble(&okLat);
            const double vLon = f[3].toDouble(&okLon);
            if (!okLat || !okLon)
                continue;
            expectLat =
                (std::floor(vLat / 100) + std::fmod(vLat, 100) / 60) * (f[2] == "S" ? -1 : 1);
            expectLon =
                (std::floor(vLon / 100) + std::fmod(vLon, 100) / 60) * (f[4] == "W" ? -1 : 1);
        }

        PtyPair pty;
        QVERIFY2(pty.open(), qPrintable(pty.errorString()));
        QCOMPARE(modCOMM::CommOpen(1, pty.slavePath(),
                                   QStringLiteral("baud=4800 parity=N data=8 stop=1")),
                 0);
        float lat = kNone;
        float lon = kNone;
        // Line-aligned pieces of at most one read buffer, as a receiver's burst between ticks.
        QByteArray chunk;
        auto send = [&] {
            QVERIFY(pty.write(chunk));
            QByteArray got;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    QString text;
                    if (modCOMM::CommRead(1, text, 256) > 0)
                        got += text.toLatin1();
                    return got.size() >= chunk.size();
                },
                5000));
            QCOMPARE(got, chunk);
            KelvoLocation::ParseGllSentences(QString::fromLatin1(got), lat, lon);
            chunk.clear();
        };
        for (const QByteArray& line : lines) {
            if (!chunk.isEmpty() && chunk.size() + line.size() > 1024) {
                send();
                if (QTest::currentTestFailed())
                    return;
            }
            chunk += line;
        }
        if (!chunk.isEmpty())
            send();

        if (std::isnan(expectLat)) {
            QVERIFY(std::isnan(lat) && std::isnan(lon));
        } else {
            QVERIFY2(std::fabs(lat - expectLat) <= 2 * floatUlp(expectLat) + 1e-9,
                     qPrintable(QString::number(lat, 'g', 17)));
            QVERIFY2(std::fabs(lon - expectLon) <= 2 * floatUlp(expectLon) + 1e-9,
                     qPrintable(QString::number(lon, 'g', 17)));
        }
    }

    // Each $GPGLL fix matched by its time field to gpsd's TPV reading of the same time (gpsd
    // may have taken that reading from the cycle's RMC or GGA, which carry the same digits):
    // equal within two units in the last place of a single, the reader's rounding, plus the
    // last of the nine decimals gpsd prints. A GLL without a TPV of its time is not compared.
    void agreesWithGpsd_data() { captures_data(); }
    void agreesWithGpsd()
    {
        QFETCH(QString, name);
        QFETCH(int, matched);
        const QString path = QDir(dataDir()).filePath(name);
        const QMultiHash<qint64, Fix> fixes = gpsdFixes(path + QStringLiteral(".chk"));
        int found = 0;
        for (const QByteArray& line : receivedLines(path)) {
            if (!line.startsWith("$GPGLL,"))
                continue;
            float lat = kNone;
            float lon = kNone;
            KelvoLocation::ParseGllSentences(QString::fromLatin1(line), lat, lon);
            const QList<QByteArray> f = line.trimmed().split(',');
            if (std::isnan(lat) || f.size() < 6)
                continue; // no fix in this sentence
            const qint64 ms = gllMilliseconds(f[5]);
            const QList<Fix> same = fixes.values(ms);
            if (ms < 0 || same.isEmpty())
                continue;
            ++found;
            double bestLat = INFINITY;
            double bestLon = INFINITY;
            for (const Fix& fix : same) {
                bestLat = std::min(bestLat, std::fabs(lat - fix.lat));
                bestLon = std::min(bestLon, std::fabs(lon - fix.lon));
            }
            const double tolLat = 2 * floatUlp(lat) + 1e-9;
            const double tolLon = 2 * floatUlp(lon) + 1e-9;
            QVERIFY2(bestLat <= tolLat && bestLon <= tolLon,
                     qPrintable(QStringLiteral("%1: off by %2, %3")
                                    .arg(QString::fromLatin1(line.trimmed()))
                                    .arg(bestLat)
                                    .arg(bestLon)));
        }
        QCOMPARE(found, matched);
    }
};

QTEST_GUILESS_MAIN(TestCaptures)
#include "tst_captures.moc"
