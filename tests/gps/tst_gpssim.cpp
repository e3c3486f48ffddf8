// gps-sim run as users run it: its pseudo-terminal read through the serial module, its
// sentences decoded by the reader's parser, its link, its exit, its refusals.

#include "common/Geo.h"
#include "gps/KelvoLocation.h"
#include "gps/Motion.h"
#include "gps/modCOMM.h"
#include "tools/gps-sim/Simulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include <signal.h>
#include <unistd.h>

namespace {

// Goes to every CommOpen here. The device is a pseudo-terminal, which does not slow bytes down to
// the baud rate, so how fast sentences come is set by the --rate given to gps-sim.
const QString kSettings = QStringLiteral("baud=4800 parity=N data=8 stop=1");

// Without ULVANE_BIN_DIR the name is taken relative to the working directory, and initTestCase
// reports the path that was tried.
QString simPath()
{
    return QDir(qEnvironmentVariable("ULVANE_BIN_DIR")).filePath(QStringLiteral("gps-sim"));
}

// The XOR of the characters between "$" and "*".
int checksum(const QByteArray& sentence)
{
    int sum = 0;
    // Starts at 1 to leave out the "$". "$AB*" gives 0x41 ^ 0x42 = 0x03. Without a "*" the loop
    // runs to the end of the array, CR LF included.
    for (qsizetype i = 1; i < sentence.size() && sentence[i] != '*'; ++i)
        sum ^= static_cast<unsigned char>(sentence[i]);
    return sum;
}

// Within one unit of the fourth minute decimal gps-sim prints, plus single precision.
bool near(float decoded, double expected)
{
    // 0.0001 minute is about 1.7e-6 degree. The 1e-5 leaves room for rounding to float, which near
    // 151 degrees can be off by 7.6e-6. A NaN compares false, so a value the parser never set
    // fails here as well.
    return std::fabs(decoded - expected) <= 0.0001 / 60 + 1e-5;
}

} // namespace

// Runs the real gps-sim binary and checks what comes out of it; drivesAlongTheRoute alone calls
// the simulator's classes directly. The usual path is start(), which launches the process and
// fills m_device, then CommOpen on port 1, then readSentences(), which polls that port. Tests of
// refusals use a QProcess of their own, since no device line is expected from them. m_sim,
// m_device and m_dir are shared by all tests, so init() and cleanup() must leave the port and the
// process ready for the next one.
class TestGpsSim final : public QObject
{
    Q_OBJECT
private slots:
    // A failure here makes Qt Test skip all the tests, instead of each one waiting in vain for a
    // process that cannot start.
    void initTestCase() { QVERIFY2(QFileInfo(simPath()).isExecutable(), qPrintable(simPath())); }
    void init() { modCOMM::CommReset(); }
    // Qt Test calls this after each data row, and also when a QVERIFY has returned early from the
    // test, so a simulator left running by a failed check is still ended. kill() cannot be caught,
    // so a link made with --link may stay behind in m_dir; the next start with the same path has
    // to replace it.
    void cleanup()
    {
        modCOMM::CommReset();
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.kill();
            m_sim.waitForFinished(5000);
        }
    }

    void sendsTheFixedPointWithCorrectChecksums_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::newRow("north-west") << "45.48465,-122.8618" << 45.48465 << -122.8618;
        QTest::newRow("south-east") << "-33.8568,151.2153" << -33.8568 << 151.2153;
        // 0.9999999 degree is 59.999994 minutes, which rounds to 60.0000 at four decimals and has
        // to come out as 11 degrees. The longitude rounds to zero minutes.
        QTest::newRow("minutes carry") << "10.9999999,-0.0000001" << 11.0 << 0.0;
    }
    void sendsTheFixedPointWithCorrectChecksums()
    {
        QFETCH(QString, at);
        QFETCH(double, lat);
        QFETCH(double, lon);
        QVERIFY(start({QStringLiteral("--at"), at, QStringLiteral("--rate"), QStringLiteral("0.05"),
                       QStringLiteral("--link"), link()}));
        QCOMPARE(QFileInfo(link()).symLinkTarget(), m_device);
        // Opened through the link rather than m_device, so the link is also shown to work as a
        // device name.
        QCOMPARE(modCOMM::CommOpen(1, link(), kSettings), 0);

        const QList<QByteArray> sentences = readSentences(3);
        QVERIFY(sentences.size() >= 3);
        // Latitude has two digits of degrees and longitude three, each followed by two of minutes
        // and four decimals. The only group captured is the checksum, in capital hex digits.
        const QRegularExpression form(QStringLiteral(
            R"(^\$GPGLL,\d{4}\.\d{4},[NS],\d{5}\.\d{4},[EW],\d{6}\.\d{2},A,A\*([0-9A-F]{2})\r\n$)"));
        for (const QByteArray& s : sentences) {
            const auto m = form.match(QString::fromLatin1(s));
            QVERIFY2(m.hasMatch(), s.constData());
            QCOMPARE(m.captured(1).toInt(nullptr, 16), checksum(s));
            // NaN marks "not decoded": if the parser refuses the sentence and leaves the values as
            // they are, near() fails.
            float decodedLat = std::numeric_limits<float>::quiet_NaN();
            float decodedLon = decodedLat;
            KelvoLocation::ParseGllSentences(QString::fromLatin1(s), decodedLat, decodedLon);
            QVERIFY2(near(decodedLat, lat), s.constData());
            QVERIFY2(near(decodedLon, lon), s.constData());
        }
    }

    // Each setting of the reader can be seen working by hand: another talker, a void fix, a
    // spoilt checksum, each read as it should be with the reader's rules off and on.
    void dressesItsSentences_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("head");     // what the sentence starts with
        QTest::addColumn<QString>("status");   // its status and mode fields
        QTest::addColumn<bool>("sumMatches");  // its *hh
        QTest::addColumn<bool>("decodedOff");  // by the reader with every rule off
        QTest::addColumn<bool>("decodedRule"); // with the one rule the option is for
        QTest::addColumn<QString>("rule");
        // The two decoded columns are the reader without and with the row's rule. AnyTalker widens
        // what is accepted (false, then true), while ValidOnly and Checksum narrow it (true, then
        // false). The "status A" row shows that ValidOnly still lets a good fix through.
        QTest::newRow("talker GN") << QStringList{"--talker", "GN"} << "$GNGLL"
                                   << "A,A" << true << false << true << "AnyTalker";
        QTest::newRow("status V") << QStringList{"--status", "V"} << "$GPGLL"
                                  << "V,N" << true << true << false << "ValidOnly";
        QTest::newRow("status A") << QStringList{"--status", "A"} << "$GPGLL"
                                  << "A,A" << true << true << true << "ValidOnly";
        QTest::newRow("bad checksum") << QStringList{"--bad-checksum"} << "$GPGLL"
                                      << "A,A" << false << true << false << "Checksum";
    }
    void dressesItsSentences()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, head);
        QFETCH(QString, status);
        QFETCH(bool, sumMatches);
        QFETCH(bool, decodedOff);
        QFETCH(bool, decodedRule);
        QFETCH(QString, rule);
        QVERIFY(start(options + QStringList{"--at", "45.48465,-122.8618", "--rate", "0.05"}));
        QCOMPARE(modCOMM::CommOpen(1, m_device, kSettings), 0);
        const QList<QByteArray> sentences = readSentences(2);
        QVERIFY(!sentences.isEmpty());
        // At most one rule is switched on, the one the row names; the others keep their defaults,
        // so a changed result can be put down to that rule.
        KelvoLocation::GllRules rules;
        rules.anyTalker = rule == QLatin1String("AnyTalker");
        rules.validOnly = rule == QLatin1String("ValidOnly");
        rules.checksum = rule == QLatin1String("Checksum");
        for (const QByteArray& s : sentences) {
            const QString text = QString::fromLatin1(s);
            QVERIFY2(text.startsWith(head), s.constData());
            // The comma before and the "*" after tie the match to the last fields: for "V,N" the
            // text must hold ",V,N*".
            QVERIFY2(text.contains(QLatin1Char(',') + status + QLatin1Char('*')), s.constData());
            const int sent = s.mid(s.indexOf('*') + 1, 2).toInt(nullptr, 16);
            // Compares the outcome with the row's expectation, so with --bad-checksum each
            // sentence read must carry a wrong sum, not just one of them.
            QCOMPARE(sent == checksum(s), sumMatches);
            float lat = std::numeric_limits<float>::quiet_NaN();
            float lon = lat;
            KelvoLocation::ParseGllSentences(text, lat, lon);
            QCOMPARE(!std::isnan(lat), decodedOff);
            // Must be reset between the two parses. In the "status V" row the first parse sets a
            // latitude, and if it stayed, the second would seem to have decoded a sentence it
            // refused.
            lat = lon = std::numeric_limits<float>::quiet_NaN();
            KelvoLocation::ParseGllSentences(text, lat, lon, rules);
            QCOMPARE(!std::isnan(lat), decodedRule);
            if (decodedRule)
                QVERIFY(near(lat, 45.48465) && near(lon, -122.8618));
        }
    }

    void stopsCleanlyAndRemovesItsLink_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopsCleanlyAndRemovesItsLink()
    {
        QFETCH(int, signal);
        ::unlink(QFile::encodeName(link()).constData());
        // A dangling link is put at the path first, so start() succeeds only if gps-sim copes with
        // an old one. The unlink before it is needed because symlink() fails when the name exists,
        // as it may after an earlier test.
        QCOMPARE(::symlink("/nonexistent/old", QFile::encodeName(link()).constData()),
                 0); // replaced
        QVERIFY(start({QStringLiteral("--link"), link()}));
        QCOMPARE(QFileInfo(link()).symLinkTarget(), m_device);
        ::kill(pid_t(m_sim.processId()), signal);
        QVERIFY(m_sim.waitForFinished(5000));
        // QProcess reports CrashExit for a process that a signal killed, so NormalExit shows that
        // gps-sim handled the signal and left by itself.
        QCOMPARE(m_sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_sim.exitCode(), 0);
        // exists() follows links and is false for one whose target has gone, as the
        // pseudo-terminal has by now. isSymLink() looks at the link itself and catches one left
        // behind.
        QVERIFY(!QFileInfo::exists(link()) && !QFileInfo(link()).isSymLink());
    }

    void followsARoute()
    {
        const QString route = m_dir.filePath(QStringLiteral("route.txt"));
        // The comment and the blank line must be skipped: were either taken as a point, the strict
        // alternation checked below would break.
        QVERIFY(writeFile(route, "# a square\n34.0365,-81.13267\n\n45.48465,-122.8618\n"));
        QVERIFY(start(
            {QStringLiteral("--route"), route, QStringLiteral("--rate"), QStringLiteral("0.05")}));
        QCOMPARE(modCOMM::CommOpen(1, m_device, kSettings), 0);
        const QList<QByteArray> sentences = readSentences(4);
        QVERIFY(sentences.size() >= 4);
        // The two points in turn, looping.
        for (qsizetype i = 0; i + 1 < sentences.size(); ++i) {
            // Zero is near neither latitude, so a sentence that does not decode fails the check.
            // Reading may begin at either point, so both orders are accepted; what matters is that
            // neighbours differ.
            float a = 0, b = 0, c = 0, d = 0;
            KelvoLocation::ParseGllSentences(QString::fromLatin1(sentences[i]), a, b);
            KelvoLocation::ParseGllSentences(QString::fromLatin1(sentences[i + 1]), c, d);
            QVERIFY((near(a, 34.0365) && near(c, 45.48465)) ||
                    (near(a, 45.48465) && near(c, 34.0365)));
        }
    }

    // A recorded log goes out line by line as it stands (comments left out, CR LF ends).
    void replaysARecordedLog()
    {
        const QString log = QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR"))
                                .filePath(QStringLiteral("tests/gps/data/magellan315.log"));
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Builds the expected bytes of one pass through the log: a CR at the end of a line is
        // dropped first, so that files with either line ending give exactly one CR LF per line.
        QByteArray sent;
        for (QByteArray line : file.readAll().split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.isEmpty() && !line.startsWith('#'))
                sent += line + "\r\n";
        }
        QVERIFY(start(
            {QStringLiteral("--route"), log, QStringLiteral("--rate"), QStringLiteral("0.02")}));
        QCOMPARE(modCOMM::CommOpen(1, m_device, kSettings), 0);
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QString text;
                if (modCOMM::CommRead(1, text, 256) > 0)
                    got += text.toLatin1();
                // Waits for more than two passes, so that what was read includes the step from the
                // log's last line back to its first.
                return got.size() > 2 * sent.size();
            },
            10000));
        // From the first whole line on, what arrives is the log, looping.
        got = got.mid(got.indexOf("\r\n") + 2);
        got.truncate(got.lastIndexOf("\r\n") + 2);
        QVERIFY2((sent + sent + sent).contains(got), got.left(200).constData());
    }

    void neverBlocksWhenNobodyReads()
    {
        const QString log = QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR"))
                                .filePath(QStringLiteral("tests/gps/data/telit-he910.log"));
        // The port is never opened in this test. At one line a millisecond the terminal's buffer,
        // which nobody empties, fills quickly.
        QVERIFY(start(
            {QStringLiteral("--route"), log, QStringLiteral("--rate"), QStringLiteral("0.001")}));
        QByteArray errors;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Gathered over the polls, since the message may arrive in pieces.
                errors += m_sim.readAllStandardError();
                return errors.contains("dropping output");
            },
            10000));
        QCOMPARE(m_sim.state(), QProcess::Running);
        m_sim.terminate();
        // A process stuck in a blocking write might not act on SIGTERM; ending in time with code 0
        // shows that it still does its other work.
        QVERIFY(m_sim.waitForFinished(5000));
        QCOMPARE(m_sim.exitCode(), 0);
    }

    // --rmc with a route driven at a speed: RMC, VTG and GLL each period, with right
    // checksums; the reader's own parsers find the speed and the leg's course in them, and the
    // positions move on by the speed times the period.
    void sendsRmcAndVtgWhileDriving()
    {
        const QString route = m_dir.filePath(QStringLiteral("road.txt"));
        // North at 360 km/h (5 m a period of 0.05 s) for 2 km, then east.
        QVERIFY(writeFile(route, "# lat,lon,kmh\n34.0,-81.0,360\n34.018,-81.0\n34.018,-80.9\n"));
        QVERIFY(start({QStringLiteral("--route"), route, QStringLiteral("--rmc"),
                       QStringLiteral("--rate"), QStringLiteral("0.05")}));
        QCOMPARE(modCOMM::CommOpen(1, m_device, kSettings), 0);
        const QList<QByteArray> sentences = readSentences(18);
        QVERIFY(sentences.size() >= 18);
        // 360 km/h / 1.852 = 194.38 knots. The speed and course are fixed in the pattern; time,
        // date and position are checked for form alone.
        const QRegularExpression rmc(QStringLiteral(
            R"(^\$GPRMC,\d{6}\.\d{2},A,\d{4}\.\d{4},N,\d{5}\.\d{4},W,194\.38,0\.0,\d{6},,,A\*[0-9A-F]{2}\r\n$)"));
        const QRegularExpression vtg(
            QStringLiteral(R"(^\$GPVTG,0\.0,T,,M,194\.38,N,360\.00,K,A\*[0-9A-F]{2}\r\n$)"));
        QList<QPair<float, float>> positions;
        QByteArray order;
        for (const QByteArray& s : sentences) {
            const QString text = QString::fromLatin1(s);
            QCOMPARE(s.mid(s.indexOf('*') + 1, 2).toInt(nullptr, 16), checksum(s));
            // Skips "$GP" and keeps the three letters of the type, giving a string such as "RMC
            // VTG GLL ".
            order += s.mid(3, 3) + ' ';
            if (s.startsWith("$GPRMC") || s.startsWith("$GPVTG")) {
                QVERIFY2((s.startsWith("$GPRMC") ? rmc : vtg).match(text).hasMatch(),
                         s.constData());
                // trimmed() takes off the CR LF that readSentences() keeps.
                const auto m = KelvoLocation::DecodeMotionSentence(text.trimmed(), {});
                QVERIFY(m && m->speedMps && m->courseDeg);
                // 360 km/h is 100 m/s. RMC carries knots to two decimals, and 194.38 knots is
                // 99.998 m/s, hence a tolerance instead of an exact match.
                QVERIFY2(std::fabs(*m->speedMps - 100.0) < 0.01, s.constData());
                QCOMPARE(*m->courseDeg, 0.0);
            } else {
                float lat = 0, lon = 0;
                KelvoLocation::ParseGllSentences(text, lat, lon);
                positions.append({lat, lon});
            }
        }
        // Looked for anywhere in the string, as reading may have begun in the middle of a period.
        QVERIFY2(QByteArray(order).contains("RMC VTG GLL RMC VTG GLL"), order.constData());
        for (qsizetype i = 1; i < positions.size(); ++i) {
            const double step =
                ulvane::geo::DistanceMetres(positions[i - 1].first, positions[i - 1].second,
                                            positions[i].first, positions[i].second);
            // Floats near 34 are about 0.42 m of latitude apart, and the fourth minute decimal is
            // about 0.19 m, so even steps of exactly 5 m decode with some scatter.
            QVERIFY2(std::fabs(step - 5.0) < 0.6, qPrintable(QString::number(step)));
        }
    }

    // The drive itself, period by period: speeds from the route's lines, the time left at
    // the end of a leg spent on the next at its speed, the way back to the first point.
    void drivesAlongTheRoute()
    {
        using namespace gpssim;
        Route route;
        route.points = {{0.0, 0.0}, {0.0009, 0.0}, {0.0009, 0.0009}}; // about 100 m legs
        // Each speed holds from its point onward. The last point has none and keeps the 72 km/h
        // before it, which the check on the way back relies on.
        route.speedsKmh = {36.0, 72.0, std::nullopt};                 // 10 m/s, then 20 m/s
        // The last argument is the period: 2 s, so 20 m a step at 36 km/h and 40 m at 72 km/h.
        Drive drive(route, std::nullopt, 2.0);
        const double leg = ulvane::geo::DistanceMetres(0, 0, 0.0009, 0);
        // The first call gives the starting point itself, not yet moved, but already with the
        // speed and course of the leg ahead.
        Fix f = drive.next();
        QCOMPARE(f.point.latitude, 0.0);
        QCOMPARE(f.speedKmh, 36.0);
        QVERIFY(f.courseDeg && *f.courseDeg < 1e-9);
        for (int i = 0; i < 5; ++i)
            f = drive.next(); // 100 m at 10 m/s: on the first leg's end
        // 5 periods x 20 m = 100 m: at the corner or just past it, going east.
        f = drive.next(); // 120 m of leg one, then 2 s - (leg - 100) / 10 at 20 m/s
        QCOMPARE(f.speedKmh, 72.0);
        QVERIFY(f.courseDeg && std::fabs(*f.courseDeg - 90) < 0.01);
        const double along =
            ulvane::geo::DistanceMetres(0.0009, 0, f.point.latitude, f.point.longitude);
        // Six periods at 10 m/s would reach 120 m. The part beyond the leg is turned into time and
        // driven at the new speed: with a leg of 100.1 m, 19.9 m is 1.99 s, which at 20 m/s is
        // 39.8 m past the corner.
        const double expected = (120.0 - leg) / 10.0 * 20.0;
        QVERIFY2(std::fabs(along - expected) < 0.01, qPrintable(QString::number(along)));
        // The last point leads back to the first, at the last speed given.
        for (int i = 0; i < 4; ++i)
            f = drive.next();
        // Four more steps of 40 m make about 200 m from the corner, which is past the 100 m leg
        // and on the diagonal back to the start, heading south-west.
        QCOMPARE(f.speedKmh, 72.0);
        QVERIFY(f.courseDeg && std::fabs(*f.courseDeg - 225) < 0.1);

        // Standing: speed 0, no course. One point per period: the step from the one before.
        Fix still = Drive(Point{45.0, -122.0}).next();
        QCOMPARE(still.speedKmh, 0.0);
        QVERIFY(!still.courseDeg);
        // rfind() with position 0 can match at the start alone, so this is a "starts with" test.
        // The empty field before "T" is the missing course.
        QVERIFY(VtgSentence(still).rfind("$GPVTG,,T,,M,0.00,N,0.00,K,A*", 0) == 0);
        Route hops;
        hops.points = {{0.0, 0.0}, {0.0, 0.0009}};
        // With no speed at all the drive jumps a whole point each period, and speed and course are
        // worked out from the jump.
        hops.speedsKmh = {std::nullopt, std::nullopt};
        Drive hopping(hops, std::nullopt, 1.0);
        QVERIFY(!hopping.next().courseDeg); // the first: nothing before it
        f = hopping.next();
        QCOMPARE(f.point.longitude, 0.0009);
        QVERIFY(f.courseDeg && std::fabs(*f.courseDeg - 90) < 0.01);
        // The period is 1 s, so the metres of the jump are also metres per second; 100 m would be
        // 360 km/h. The leg measured northward serves here because the same angle along the
        // equator is equally long.
        QVERIFY(std::fabs(f.speedKmh - leg * 3.6) < 0.01);
    }

    void help()
    {
        QProcess p;
        p.start(simPath(), {QStringLiteral("--help")});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray text = p.readAllStandardOutput();
        // The last entry is not an option but the form of a route line, which the help has to
        // explain too.
        for (const char* option :
             {"--at LAT,LON", "--route FILE", "--link PATH", "--rate SECONDS", "--talker XX",
              "--status A|V", "--bad-checksum", "--speed KMH", "--rmc", "lat,lon,kmh"})
            QVERIFY2(text.contains(option), option);
    }

    void refusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("latitude beyond 90") << QStringList{"--at", "91,0"};
        QTest::newRow("not a position") << QStringList{"--at", "north"};
        QTest::newRow("rate 0") << QStringList{"--rate", "0"};
        QTest::newRow("rate not a number") << QStringList{"--rate", "fast"};
        QTest::newRow("missing value") << QStringList{"--link"};
        QTest::newRow("unknown option") << QStringList{"--baud", "4800"};
        QTest::newRow("talker in small letters") << QStringList{"--talker", "gn"};
        QTest::newRow("talker of three letters") << QStringList{"--talker", "GPS"};
        QTest::newRow("status other than A or V") << QStringList{"--status", "X"};
        QTest::newRow("missing route") << QStringList{"--route", "/nonexistent/route.txt"};
        QTest::newRow("both at and route") << QStringList{"--at", "1,2", "--route", "/dev/null"};
        QTest::newRow("speed without a route") << QStringList{"--speed", "50"};
        QTest::newRow("speed 0") << QStringList{"--speed", "0", "--route", "/dev/null"};
        // One above the highest speed allowed, to catch a limit that is off by one.
        QTest::newRow("speed beyond 1500")
            << QStringList{"--speed", "1501", "--route", "/dev/null"};
        QTest::newRow("speed not a number")
            << QStringList{"--speed", "fast", "--route", "/dev/null"};
    }
    void refusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QProcess p;
        p.start(simPath(), arguments);
        // Accepted arguments would leave gps-sim running until a signal comes, so they show up as
        // a timeout here.
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty()); // no device line for a caller to trust
        QVERIFY(!p.readAllStandardError().isEmpty());
    }

    void refusesABadRouteLine()
    {
        const QString route = m_dir.filePath(QStringLiteral("bad.txt"));
        // The second line has a semicolon where the comma belongs. The message must give the file
        // and the line, counted from 1, hence "bad.txt:2".
        QVERIFY(writeFile(route, "34.0365,-81.13267\n34.0365;-81\n"));
        QProcess p;
        p.start(simPath(), {QStringLiteral("--route"), route});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("bad.txt:2"));
    }

    void refusesBadSpeedsInARoute_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("why");
        // The "why" texts that name a line contain road.txt, so they depend on the file name used
        // in refusesBadSpeedsInARoute().
        QTest::newRow("negative speed")
            << QByteArray("34,-81,50\n34.01,-81,-5\n") << QStringList{} << QByteArray("road.txt:2");
        QTest::newRow("speed not a number")
            << QByteArray("34,-81,fast\n34.01,-81\n") << QStringList{} << QByteArray("road.txt:1");
        QTest::newRow("a first point without a speed")
            << QByteArray("34,-81\n34.01,-81,50\n") << QStringList{}
            << QByteArray("first point needs a speed");
        // A file of sentences is replayed as it stands, with no points to drive between, so a
        // speed for it is refused rather than ignored.
        QTest::newRow("--speed for a recorded log")
            << QByteArray("$GPGLL,3402.19,N,8107.9602,W\n") << QStringList{"--speed", "50"}
            << QByteArray("recorded log");
    }
    void refusesBadSpeedsInARoute()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, why);
        const QString route = m_dir.filePath(QStringLiteral("road.txt"));
        QVERIFY(writeFile(route, content));
        QProcess p;
        p.start(simPath(), QStringList{QStringLiteral("--route"), route} + options);
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty());
        const QByteArray said = p.readAllStandardError();
        QVERIFY2(said.contains(why), said.constData());
    }

    void leavesAFileThatIsNotALinkAlone()
    {
        const QString path = m_dir.filePath(QStringLiteral("precious"));
        QVERIFY(writeFile(path, "keep"));
        QProcess p;
        p.start(simPath(), {QStringLiteral("--link"), path});
        QVERIFY(p.waitForFinished(5000));
        // Any failure code will do here; what counts is that the file's bytes are the same
        // afterwards.
        QVERIFY(p.exitCode() != 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep"));
    }

private:
    // Gives the path only. Nothing exists there until gps-sim, or a test, creates the link.
    QString link() const { return m_dir.filePath(QStringLiteral("gps")); }

    // WriteOnly empties a file that already exists, so tests can reuse a name. The file is closed
    // on return, which flushes it before gps-sim is started to read it.
    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // Starts gps-sim and takes the device from the first line of its output.
    bool start(const QStringList& arguments)
    {
        m_sim.start(simPath(), arguments);
        if (!m_sim.waitForStarted(5000))
            return false;
        // qWaitFor keeps the event loop running, which lets QProcess take in output between the
        // checks.
        if (!QTest::qWaitFor([&] { return m_sim.canReadLine(); }, 5000))
            return false;
        m_device = QString::fromLocal8Bit(m_sim.readLine().trimmed());
        // Anything else on the first line, such as a message, counts as a failed start.
        return m_device.startsWith(QStringLiteral("/dev/"));
    }

    // Whole sentences read at port 1, CR LF included, starting at the first whole one.
    QList<QByteArray> readSentences(int count)
    {
        // Keeps all bytes since the call began, because one read may end in the middle of a
        // sentence.
        QByteArray got;
        QList<QByteArray> sentences;
        (void)QTest::qWaitFor(
            [&] {
                QString text;
                if (modCOMM::CommRead(1, text, 256) > 0)
                    got += text.toLatin1();
                // The list is built again from all the bytes on each poll, so a sentence cut off
                // in one read is whole in a later one and none is counted twice.
                sentences.clear();
                const qsizetype first = got.indexOf('$');
                // Skips a sentence caught in the middle by starting at the first "$"; with none
                // yet, first is -1 and the loop does not run.
                for (qsizetype at = first; at >= 0;) {
                    const qsizetype end = got.indexOf("\r\n", at);
                    // The tail has no CR LF yet and waits for the next poll.
                    if (end < 0)
                        break;
                    sentences.append(got.mid(at, end + 2 - at));
                    at = got.indexOf('$', end);
                }
                return sentences.size() >= count;
            },
            10000);
        // May hold more than count, as one read can bring several, or fewer if the 10 s ran out.
        // The timeout is not reported, so callers must check the size.
        return sentences;
    }

    QTemporaryDir m_dir;
    // Used again for each run, which works because cleanup() ends the process before the next
    // start().
    QProcess m_sim;
    QString m_device;
};

// Provides a main() with a QCoreApplication: the event loop that QProcess and qWaitFor rely on,
// with no need for a display.
QTEST_GUILESS_MAIN(TestGpsSim)
#include "tst_gpssim.moc"
