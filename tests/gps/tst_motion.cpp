// Speed and course over ground: the RMC and VTG fields and sentences as a table (bad input
// gives unknown, never a crash), the track of a receiver that sends only GLL, and the reader
// over a real pseudo-terminal keeping the motion beside the position.

#include "common/Geo.h"
#include "gps/KelvoLocation.h"
#include "gps/Motion.h"
#include "gps/modCOMM.h"
#include "tests/support/PtyPair.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <limits>

using namespace KelvoLocation;

namespace {

// Stands for "no value" in the tables, because a column of double cannot hold an empty optional.
// NaN equals nothing, not even itself, so compare it through same() and not with ==.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
// Metres per second in one knot: 1852 m in 3600 s, about 0.5144.
constexpr double kKnot = 1852.0 / 3600.0;

// "$" + body + "*hh" with the checksum that belongs to it.
QString withSum(const QString& body)
{
    uint sum = 0;
    // Starts at 1 because the checksum covers the characters after the "$".
    for (qsizetype i = 1; i < body.size(); ++i)
        sum ^= body[i].unicode() & 0xFFu;
    // toUpper() binds to the "*hh" part alone. The body keeps its case, which the "$gp" row relies
    // on.
    return body + QStringLiteral("*%1").arg(sum, 2, 16, QLatin1Char('0')).toUpper();
}

// Turns an empty optional into NaN, so that same() can check known and unknown values alike.
double value(const std::optional<double>& v)
{
    return v ? *v : kUnknown;
}

// An expected NaN accepts only NaN. If only `got` is NaN, the difference is NaN too and the
// comparison below is false, so an unknown value never passes for a number.
bool same(double got, double expected)
{
    if (std::isnan(expected))
        return std::isnan(got);
    return std::fabs(got - expected) < 1e-9;
}

void setSetting(const QString& key, const QString& v)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    s.setValue(key, v);
    // Writes the value to the ini file now, so that a read of the settings right after this call
    // finds it.
    s.sync();
}

// The point `metres` from 45.48465, -122.8618 on `bearing`, as GLL text.
QByteArray gllAt(double bearing, double metres, const char* status = "A")
{
    double lat = 0;
    double lon = 0;
    ulvane::geo::Destination(45.48465, -122.8618, bearing, metres, lat, lon);
    // Degrees padded to `width`, then minutes with six decimals: 45.48465 gives 45 and 0.48465 *
    // 60 = 29.079, so "4529.079000". The sign is dropped here and goes into the N/S or E/W letter.
    const auto dm = [](double v, int width) {
        const double a = std::fabs(v);
        const int deg = int(a);
        return QStringLiteral("%1%2")
            .arg(deg, width, 10, QLatin1Char('0'))
            .arg((a - deg) * 60, 9, 'f', 6, QLatin1Char('0'));
    };
    // The time field is the same in every sentence, so a speed worked out from two of these fixes
    // has to come from when they were read.
    const QString body = QStringLiteral("$GPGLL,%1,%2,%3,%4,172330.00,%5")
                             .arg(dm(lat, 2), lat < 0 ? "S" : "N", dm(lon, 3), lon < 0 ? "W" : "E",
                                  QLatin1String(status));
    return (withSum(body) + QStringLiteral("\r\n")).toLatin1();
}

} // namespace

// The tables and scans call the decoders and the tracker directly; only readerKeepsTheMotion goes
// through the reader. The reader is reached through free functions and keeps its last result
// between calls, so init() and cleanup() reset it around every test and every table row.
class TestMotion final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Must come before the first setSetting(): QSettings finds the user's ini directory
        // through this variable, and the test must not write into the real one.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        // Nothing exists at this path until a test links the pseudo-terminal there, which is why
        // the first read in readerKeepsTheMotion expects CannotOpen.
        m_com1 = m_config.filePath(QStringLiteral("com1"));
        setSetting(QStringLiteral("Serial/COM1"), m_com1);
    }
    void init()
    {
        ResetGpsReader();
        setSetting(QStringLiteral("Gps/AnyTalker"), QStringLiteral("false"));
        setSetting(QStringLiteral("Gps/Checksum"), QStringLiteral("false"));
    }
    void cleanup()
    {
        // Runs after a failed check as well, so neither the reader's state nor the link reaches
        // the next test.
        ResetGpsReader();
        m_pty.closeMaster();
        m_pty.unlink();
    }

    void fields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("knots"); // the speed it gives in m/s, read as knots
        // The same text read as a course. A course lies in 0 <= c < 360, so a row may well have a
        // speed and no course.
        QTest::addColumn<double>("course");
        QTest::newRow("empty") << "" << kUnknown << kUnknown;
        QTest::newRow("blank") << " " << kUnknown << kUnknown;
        QTest::newRow("zero") << "0.0" << 0.0 << 0.0;
        QTest::newRow("5.5") << "5.5" << 5.5 * kKnot << 5.5;
        QTest::newRow("leading zeros") << "054.7" << 54.7 * kKnot << 54.7;
        QTest::newRow("359.9") << "359.9" << 359.9 * kKnot << 359.9;
        // The upper end is excluded, and 360 is not folded to 0.
        QTest::newRow("360: no course") << "360" << 360 * kKnot << kUnknown;
        QTest::newRow("400") << "400" << 400 * kKnot << kUnknown;
        QTest::newRow("negative") << "-0.1" << kUnknown << kUnknown;
        // The limit itself still counts as a speed.
        QTest::newRow("1000 knots, the limit") << "1000" << 1000 * kKnot << kUnknown;
        QTest::newRow("10^6 knots") << "1000000" << kUnknown << kUnknown;
        QTest::newRow("1e6") << "1e6" << kUnknown << kUnknown;
        // Too large for a double, so the conversion itself fails or gives infinity; neither may
        // come out as a speed.
        QTest::newRow("1e400") << "1e400" << kUnknown << kUnknown;
        QTest::newRow("NaN text") << "NaN" << kUnknown << kUnknown;
        QTest::newRow("inf") << "inf" << kUnknown << kUnknown;
        QTest::newRow("letters") << "fast" << kUnknown << kUnknown;
        // The whole field is refused; it is not read as 5 up to the comma.
        QTest::newRow("decimal comma") << "5,5" << kUnknown << kUnknown;
    }
    void fields()
    {
        QFETCH(QString, field);
        QFETCH(double, knots);
        QFETCH(double, course);
        QVERIFY2(same(value(SpeedFromKnots(field)), knots),
                 qPrintable(QString::number(value(SpeedFromKnots(field)))));
        QVERIFY(same(value(CourseFromField(field)), course));
    }

    void kmh()
    {
        // 36 km/h / 3.6 = 10 m/s.
        QVERIFY(same(value(SpeedFromKmh(u"36")), 10.0));
        QVERIFY(same(value(SpeedFromKmh(u"-3")), kUnknown));
        // The limit of 1000 knots is 1852 km/h, so 1850 just passes.
        QVERIFY(same(value(SpeedFromKmh(u"1850")), 1850 / 3.6)); // under 1000 knots
        QVERIFY(same(value(SpeedFromKmh(u"1900000")), kUnknown));
    }

    void sentences_data()
    {
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<int>("rules"); // 1 AnyTalker, 2 Checksum
        // False means that the decoder returns no Motion at all. True with two unknown values is a
        // motion sentence that says nothing usable.
        QTest::addColumn<bool>("motionSentence");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("course");
        // The typed parameters convert each argument to the type of its column; QTest stops on a
        // value streamed as another type.
        const auto row = [](const char* name, const QString& s, int rules, bool is, double speed,
                            double course) {
            QTest::newRow(name) << s << rules << is << speed << course;
        };
        // Ends just before the speed field, so each row adds speed, course, date and what follows.
        const QString rmc = QStringLiteral("$GPRMC,172330.89,A,4529.0790,N,12251.7080,W,");
        row("RMC", withSum(rmc + "5.50,054.7,221226,,,A"), 0, true, 5.5 * kKnot, 54.7);
        row("RMC without checksum", rmc + "5.50,054.7,221226,,,A", 0, true, 5.5 * kKnot, 54.7);
        // The same text passes in the row above with the rule off. Here it still counts as a
        // motion sentence, but its values are unknown.
        row("RMC without checksum, Checksum on", rmc + "5.50,054.7,221226,,,A", 2, true, kUnknown,
            kUnknown);
        // A checksum that is present must match even with the Checksum rule off; the rule only
        // decides whether one may be missing.
        row("RMC, bad checksum", rmc + "5.50,054.7,221226,,,A*00", 0, true, kUnknown, kUnknown);
        row("RMC before NMEA 2.3 (no mode)", withSum(rmc + "5.50,054.7,221226,003.1,W"), 0, true,
            5.5 * kKnot, 54.7);
        // "$GPRMC,172330.89," is 17 characters long, so index 17 is the status A, replaced here by
        // V.
        row("RMC status V", withSum(rmc.left(17) + "V" + rmc.mid(18) + "5.50,054.7,221226,,,N"), 0,
            true, kUnknown, kUnknown);
        // Either mark is enough to void the sentence: mode N wins over status A.
        row("RMC status A, mode N", withSum(rmc + "5.50,054.7,221226,,,N"), 0, true, kUnknown,
            kUnknown);
        // Speed and course are judged apart, so an empty course leaves the speed known.
        row("RMC standing: no course", withSum(rmc + "0.02,,221226,,,A"), 0, true, 0.02 * kKnot,
            kUnknown);
        row("RMC, negative speed", withSum(rmc + "-5.0,054.7,221226,,,A"), 0, true, kUnknown, 54.7);
        row("RMC, 10^6 knots", withSum(rmc + "1000000,054.7,221226,,,A"), 0, true, kUnknown, 54.7);
        row("RMC, NaN text", withSum(rmc + "NaN,nan,221226,,,A"), 0, true, kUnknown, kUnknown);
        row("RMC, course 360", withSum(rmc + "5.50,360.0,221226,,,A"), 0, true, 5.5 * kKnot,
            kUnknown);
        row("RMC, cut short", withSum(QStringLiteral("$GPRMC,172330.89,A")), 0, true, kUnknown,
            kUnknown);
        row("RMC, nothing but its head", QStringLiteral("$GPRMC"), 0, true, kUnknown, kUnknown);
        // mid(3) cuts off "$GP" and leaves "RMC,...", ready for another talker.
        row("GNRMC, AnyTalker off", withSum("$GN" + rmc.mid(3) + "5.50,054.7,221226,,,A"), 0, false,
            kUnknown, kUnknown);
        row("GNRMC, AnyTalker on", withSum("$GN" + rmc.mid(3) + "5.50,054.7,221226,,,A"), 1, true,
            5.5 * kKnot, 54.7);
        // AnyTalker is on here, and a talker in lower case is still refused.
        row("gpRMC", withSum("$gp" + rmc.mid(3) + "5.50,054.7,221226,,,A"), 1, false, kUnknown,
            kUnknown);
        const QString vtg = QStringLiteral("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
        row("VTG", withSum(vtg + ",A"), 0, true, 5.5 * kKnot, 54.7);
        row("VTG before NMEA 2.3", withSum(vtg), 0, true, 5.5 * kKnot, 54.7);
        row("VTG, mode N", withSum(vtg + ",N"), 0, true, kUnknown, kUnknown);
        // With the knots field empty the speed comes from the km/h field: 36.0 / 3.6 = 10 m/s.
        row("VTG, knots empty: km/h", withSum(QStringLiteral("$GPVTG,054.7,T,,M,,N,36.0,K,A")), 0,
            true, 10.0, 54.7);
        // Without the unit letters the numbers sit in other fields, so nothing is taken from them.
        row("VTG before NMEA 2.0 (no units)",
            withSum(QStringLiteral("$GPVTG,054.7,034.4,005.5,010.2")), 0, true, kUnknown, kUnknown);
        row("VTG, course 400", withSum(QStringLiteral("$GPVTG,400,T,,M,005.5,N,010.2,K,A")), 0,
            true, 5.5 * kKnot, kUnknown);
        row("VTG, empty", withSum(QStringLiteral("$GPVTG,,T,,M,,N,,K,N")), 0, true, kUnknown,
            kUnknown);
        row("GLL is no motion sentence",
            withSum(QStringLiteral("$GPGLL,4529.079,N,12251.708,W,172330.895,A")), 3, false,
            kUnknown, kUnknown);
        row("GGA is no motion sentence", QStringLiteral("$GPGGA,172330,4529.079,N"), 3, false,
            kUnknown, kUnknown);
    }
    void sentences()
    {
        QFETCH(QString, sentence);
        QFETCH(int, rules);
        QFETCH(bool, motionSentence);
        QFETCH(double, speed);
        QFETCH(double, course);
        // Bit 1 sets the first flag and bit 2 the third; the middle one stays off in every row.
        const GllRules r{(rules & 1) != 0, false, (rules & 2) != 0};
        const auto m = DecodeMotionSentence(sentence, r);
        QCOMPARE(m.has_value(), motionSentence);
        // Rows that are no motion sentence end here, as there is nothing to compare.
        if (!m)
            return;
        QVERIFY2(same(value(m->speedMps), speed), qPrintable(QString::number(value(m->speedMps))));
        QVERIFY2(same(value(m->courseDeg), course),
                 qPrintable(QString::number(value(m->courseDeg))));
        // The text as the reader scans it gives the same.
        const MotionScan scan = ParseMotionSentences(sentence + QStringLiteral("\r\n"), r);
        // A sentence with a bad checksum or a void fix is counted too, since the count goes by
        // kind and not by content.
        QCOMPARE(scan.sentences, 1);
        QCOMPARE(scan.motion, *m);
    }

    void scans()
    {
        const QString a = withSum(QStringLiteral("$GPVTG,010.0,T,,M,010.0,N,,K,A")) + "\r\n";
        const QString b = withSum(QStringLiteral("$GPVTG,020.0,T,,M,020.0,N,,K,A")) + "\r\n";
        const QString voidFix = withSum(QStringLiteral("$GPVTG,,T,,M,,N,,K,N")) + "\r\n";
        QCOMPARE(ParseMotionSentences(a + b, {}).motion.courseDeg, 20.0); // the last wins
        // Without its line end the second sentence is not complete yet, so the first one's 10.0
        // stands.
        QCOMPARE(ParseMotionSentences(a + b.chopped(2), {}).motion.courseDeg, 10.0); // cut off
        const MotionScan v = ParseMotionSentences(a + voidFix, {});
        QCOMPARE(v.sentences, 2);
        // The void sentence replaces the earlier motion; the 10.0 before it must not live on.
        QCOMPARE(v.motion, Motion{}); // the receiver's last word: no valid fix
        QCOMPARE(ParseMotionSentences(QString(), {}).sentences, 0);
        QCOMPARE(ParseMotionSentences(QStringLiteral("$$$\r\r$"), {}).sentences, 0);
    }

    // A receiver that sends only positions: the latest fix against the most recent one at
    // least 10 m from it and at most 10 s older.
    void track_data()
    {
        QTest::addColumn<QList<QList<double>>>("fixes"); // {metres north, metres east, ms}
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("course");
        using L = QList<QList<double>>;
        QTest::newRow("first fix") << L{{0, 0, 0}} << kUnknown << kUnknown;
        QTest::newRow("20 m north in 2 s") << L{{0, 0, 0}, {20, 0, 2000}} << 10.0 << 0.0;
        QTest::newRow("20 m west in 2 s") << L{{0, 0, 0}, {0, -20, 2000}} << 10.0 << 270.0;
        QTest::newRow("9 m: standing") << L{{0, 0, 0}, {9, 0, 2000}} << kUnknown << kUnknown;
        // The last fix is 4 m and 8 m from the two before it, both too near. The first fix is 12 m
        // away and 6 s older, which gives 2 m/s.
        QTest::newRow("small steps, 10 m over three fixes")
            << L{{0, 0, 0}, {4, 0, 2000}, {8, 0, 4000}, {12, 0, 6000}} << 2.0 << 0.0;
        QTest::newRow("the most recent fix far enough")
            << L{{0, 0, 0}, {15, 0, 2000}, {30, 0, 4000}} << 7.5 << 0.0;
        QTest::newRow("11 s apart: unknown")
            << L{{0, 0, 0}, {100, 0, 11000}} << kUnknown << kUnknown;
        // The age limit is inclusive: 100 m in 10 s.
        QTest::newRow("exactly 10 s") << L{{0, 0, 0}, {100, 0, 10000}} << 10.0 << 0.0;
        // 2000 m in 2 s is 1000 m/s, while 1000 knots is about 514 m/s. The course is dropped
        // together with the speed.
        QTest::newRow("a jump beyond 1000 knots")
            << L{{0, 0, 0}, {2000, 0, 2000}} << kUnknown << kUnknown;
        QTest::newRow("clock went back") << L{{0, 0, 2000}, {20, 0, 0}} << kUnknown << kUnknown;
        // No time between the fixes: a speed would mean dividing by zero.
        QTest::newRow("same time") << L{{0, 0, 0}, {20, 0, 0}} << kUnknown << kUnknown;
    }
    void track()
    {
        QFETCH(QList<QList<double>>, fixes);
        QFETCH(double, speed);
        QFETCH(double, course);
        MotionTracker t;
        Motion m;
        for (const QList<double>& f : fixes) {
            double lat = 0;
            double lon = 0;
            ulvane::geo::Destination(45.0, -122.0, 0, f[0], lat, lon);
            // Goes east from the point just reached; negative metres lead west, as the 270 degree
            // row needs.
            ulvane::geo::Destination(lat, lon, 90, f[1], lat, lon);
            // Each fix overwrites `m`, so the checks see only what the tracker says after the last
            // one.
            m = t.add(lat, lon, static_cast<int64_t>(f[2]));
        }
        // If a speed is expected but missing, value() gives NaN and the comparison fails.
        QVERIFY2(std::isnan(speed) ? !m.speedMps : std::fabs(value(m.speedMps) - speed) < 1e-3,
                 qPrintable(QString::number(value(m.speedMps))));
        // Compared as an angle, so that 359.999 counts as close to 0.
        QVERIFY2(std::isnan(course) ? !m.courseDeg
                                    : ulvane::geo::AngleBetween(value(m.courseDeg), course) < 0.01,
                 qPrintable(QString::number(value(m.courseDeg))));
    }

    void trackAcrossTheAntimeridian()
    {
        MotionTracker t;
        t.add(0, 179.9999, 0);
        const Motion m = t.add(0, -179.9999, 2000); // 22 m east
        // 0.0002 degrees on the equator are about 22.24 m, over 2 s. Plain subtraction of the
        // longitudes would see almost a full turn westwards instead.
        QVERIFY(m.speedMps && std::fabs(*m.speedMps - 11.12) < 0.01);
        QVERIFY(m.courseDeg && ulvane::geo::AngleBetween(*m.courseDeg, 90) < 0.01);
    }

    // The reader over a pseudo-terminal: RMC's motion beside the position; a GLL-only receiver
    // from its fixes; a void fix and the built-in position know none.
    void readerKeepsTheMotion()
    {
        float lat = 0;
        float lon = 0;
        ReadGpsPosition(lat, lon); // no receiver: the built-in position, no motion
        QCOMPARE(LastRead().state, ReadState::CannotOpen);
        QCOMPARE(LastMotion(), Motion{});

        QVERIFY(m_pty.open() && m_pty.linkAt(m_com1));
        ResetGpsReader();
        // Has to run before the first write, or opening the port would discard the sentences.
        ReadGpsPosition(lat, lon); // opens the port (which empties its queue)
        QCOMPARE(LastRead().state, ReadState::NoPosition);
        const QString rmc = withSum(
            QStringLiteral("$GPRMC,172330.89,A,4529.0790,N,12251.7080,W,48.60,054.7,221226,,,A"));
        // RMC brings the motion and GLL the position, both in one write.
        QVERIFY(readUntilPosition(rmc.toLatin1() + "\r\n" + gllAt(0, 0)));
        QVERIFY(LastMotion().speedMps && std::fabs(*LastMotion().speedMps - 48.6 * kKnot) < 1e-9);
        QCOMPARE(LastMotion().courseDeg, 54.7);

        // Only GLL from now: 60 m north a little later is a course of 0 and a speed.
        QVERIFY(readUntilPosition(gllAt(0, 0)));
        QCOMPARE(LastMotion(), Motion{}); // no RMC now, and one fix alone says nothing
        QElapsedTimer between;
        between.start();
        // The pause keeps the speed believable: 60 m in 0.3 s is 200 m/s, but in less than about
        // 0.12 s it would pass 1000 knots and become unknown.
        QThread::msleep(300);
        QVERIFY(readUntilPosition(gllAt(0, 60)));
        // Taken after the read, so it covers the wait for the bytes. The 0.1 s added below allows
        // for the first fix having been read shortly before the timer started.
        const double seconds = double(between.elapsed()) / 1000;
        QVERIFY(LastMotion().courseDeg &&
                ulvane::geo::AngleBetween(*LastMotion().courseDeg, 0) < 0.5);
        // 60 m (give or take the single precision of a decoded position, 0.4 m here) over the
        // time between the two reads, at least the 300 ms slept.
        QVERIFY2(LastMotion().speedMps && *LastMotion().speedMps <= 61 / 0.3 &&
                     *LastMotion().speedMps >= 59 / (seconds + 0.1),
                 qPrintable(QString::number(LastMotion().speedMps.value_or(-1))));

        // A void fix: its position is decoded as ever, its motion is unknown, and the track
        // starts again after it.
        QThread::msleep(300);
        QVERIFY(readUntilPosition(gllAt(0, 120, "V")));
        QCOMPARE(LastMotion(), Motion{});
        QThread::msleep(300);
        // Had the track survived the void fix, the fix at 60 m would be a valid partner, 120 m
        // away and well under 10 s old, and a motion would appear.
        QVERIFY(readUntilPosition(gllAt(0, 180)));
        QCOMPARE(LastMotion(), Motion{});

        // A read that decodes nothing knows nothing of the motion.
        ReadGpsPosition(lat, lon);
        // Nothing was written since the last position, so this read finds no sentence and the
        // motion must be cleared, not repeated.
        QCOMPARE(LastRead().state, ReadState::NoPosition);
        QCOMPARE(LastMotion(), Motion{});
    }

private:
    // Writes the bytes and reads until the reader decodes a position from them.
    bool readUntilPosition(const QByteArray& bytes)
    {
        if (!m_pty.write(bytes))
            return false;
        // Written bytes may reach the reader late or in pieces, so it is polled for up to 5 s.
        // Polling stops at the first position, which leaves LastMotion() as that read set it.
        return QTest::qWaitFor(
            [&] {
                float lat = 0;
                float lon = 0;
                ReadGpsPosition(lat, lon);
                return LastRead().state == ReadState::Position;
            },
            5000);
    }

    // Declared first and so destroyed last: the directory is removed only after m_pty, whose link
    // lies in it, is gone.
    QTemporaryDir m_config;
    QString m_com1;
    PtyPair m_pty;
};

// Sets up a QCoreApplication without a GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(TestMotion)
#include "tst_motion.moc"
