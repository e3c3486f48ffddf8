// The GPS position reader: the GPGLL parser's table, and ReadGpsPosition over real
// pseudo-terminals (the fallback, garbage on the line, a receiver unplugged and plugged back,
// the port choice).

#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "tests/support/PtyPair.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include <termios.h>

using namespace KelvoLocation;

namespace {

// The expected positions are doubles that spell out exact float values, because the reader hands
// out floats and QCOMPARE leaves almost no tolerance between doubles. 34 degrees 2.19 minutes is
// 34 + 2.19 / 60 = 34.0365, which a float holds as 34.0364990234375.
constexpr double kFallbackLat = 34.0364990234375;
constexpr double kFallbackLon = -81.1326675415039;
// A GLL field packs degrees and minutes into one number: 4529.079 is 45 degrees 29.079 minutes, 45
// + 29.079 / 60 = 45.48465, and 12251.708 W is -(122 + 51.708 / 60) = -122.8618.
constexpr double kRoadLat = 45.484649658203125;
constexpr double kRoadLon = -122.86180114746094;
// The CR is essential: the parser takes a sentence as complete only at a CR, as the "LF without
// CR" row shows.
const QByteArray kRoadFix = "$GPGLL,4529.079,N,12251.708,W,172330.895,A\r\n";

// Writes the rules in different spellings of yes and no (true/false, TRUE/0, yes/off), so a test
// that switches them also checks that the reader understands these words. sync() puts the values
// into the file at once.
void setGpsRules(bool anyTalker, bool validOnly, bool checksum)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    s.setValue(QStringLiteral("Gps/AnyTalker"), anyTalker ? "true" : "false");
    s.setValue(QStringLiteral("Gps/ValidOnly"), validOnly ? "TRUE" : "0");
    s.setValue(QStringLiteral("Gps/Checksum"), checksum ? "yes" : "off");
    s.sync();
}

// The reader knows its port by number, so this entry is how a test puts a pseudo-terminal, a
// missing path or /dev/null behind a COM port.
void setSerialDevice(int n, const QString& path)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    s.setValue(QStringLiteral("Serial/COM%1").arg(n), path);
    s.sync();
}

} // namespace

// The chosen port, the open ports and the settings file are shared by the whole process, so init()
// and cleanup() bring them back to a known state around each test function and each data row. A
// test that needs a receiver links a pseudo-terminal to m_com1 or m_com2 with openAt().
class TestKelvoLocation final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Has to come before the first QSettings object: Qt works out the user's settings
        // directory once and keeps it. Set later, the tests would read and write the settings of
        // whoever runs them.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        // These are only paths. Nothing exists there until openAt() makes the link, so a test that
        // skips it has an absent receiver.
        m_com1 = m_config.filePath(QStringLiteral("com1"));
        m_com2 = m_config.filePath(QStringLiteral("com2"));
        setSerialDevice(1, m_com1);
        setSerialDevice(2, m_com2);
    }
    void init()
    {
        ResetGpsReader();
        // Set again for each run because portUnavailableGivesTheFallback() can leave COM1 pointing
        // at /dev/null.
        setSerialDevice(1, m_com1);
        setGpsRules(false, false, false);
    }
    void cleanup()
    {
        // Runs after a failed test as well. The reader lets go of its port before the master ends
        // close, and the links are removed so that the next test starts without a receiver.
        ResetGpsReader();
        m_a.closeMaster();
        m_a.unlink();
        m_b.closeMaster();
        m_b.unlink();
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("latitude"); // NaN: left as it was
        QTest::addColumn<double>("longitude");
        // NaN marks "outputs untouched", since no expected position can be mistaken for it.
        // parse() turns it into the starting values 1.5 and 2.5.
        const double kept = std::numeric_limits<double>::quiet_NaN();
        const QString road = QString::fromLatin1(kRoadFix);
        QTest::newRow("fallback sentence")
            << "$GPGLL,3402.19,N,8107.9602,W\r" << kFallbackLat << kFallbackLon;
        QTest::newRow("fix with time, CR LF") << road << kRoadLat << kRoadLon;
        QTest::newRow("last of two wins")
            << "$GPGLL,3402.19,N,8107.9602,W\r\n" + road << kRoadLat << kRoadLon;
        // The second sentence has no CR yet, as when a read ends in the middle of a line, so the
        // complete one before it counts.
        QTest::newRow("cut-off last is ignored")
            << road + "$GPGLL,3402.19,N,8107.9602,W" << kRoadLat << kRoadLon;
        QTest::newRow("cut-off only") << "$GPGLL,4529.079,N,12251.708,W" << kept << kept;
        QTest::newRow("LF without CR") << "$GPGLL,4529.079,N,12251.708,W\n" << kept << kept;
        QTest::newRow("tail before first $") << "9602,W\r\n" + road << kRoadLat << kRoadLon;
        QTest::newRow("GPGGA") << "$GPGGA,172330,4529.079,N,12251.708,W,1,05\r" << kept << kept;
        QTest::newRow("GPRMC") << "$GPRMC,172330,A,4529.079,N,12251.708,W\r" << kept << kept;
        QTest::newRow("GNGLL") << "$GNGLL,4529.079,N,12251.708,W,172330.895,A\r" << kept << kept;
        QTest::newRow("lower-case head") << "$gpgll,4529.079,N,12251.708,W\r" << kept << kept;
        // kRoadLon is already negative, so W keeps its sign as it stands, while S turns the
        // latitude to -kRoadLat.
        QTest::newRow("S and W negate")
            << "$GPGLL,4529.079,S,12251.708,W\r" << -kRoadLat << kRoadLon;
        QTest::newRow("N and E positive")
            << "$GPGLL,4529.079,N,12251.708,E\r" << kRoadLat << -kRoadLon;
        // The hemisphere letters are compared with their case: a small s or w does not negate.
        QTest::newRow("lower-case s and w positive")
            << "$GPGLL,4529.079,s,12251.708,w\r" << kRoadLat << -kRoadLon;
        // With the rules off neither the status V nor the checksum is looked at; rules_data()
        // covers the rules that do.
        QTest::newRow("invalid status decoded")
            << "$GPGLL,4529.079,N,12251.708,W,172330,V*1A\r" << kRoadLat << kRoadLon;
        QTest::newRow("empty text") << "" << kept << kept;
        QTest::newRow("no $") << "GPGLL,4529.079,N,12251.708,W\r\n" << kept << kept;
        QTest::newRow("minutes 0") << "$GPGLL,3400,N,8100,W\r" << 34.0 << -81.0;
        // Minutes are not limited to 60: 3475.0 is 34 degrees and 75 minutes, 34 + 75 / 60 =
        // 35.25.
        QTest::newRow("minutes above 60") << "$GPGLL,3475.0,N,8100,E\r" << 35.25 << 81.0;
        // Three-digit degrees with a leading zero: 07726.4523 is 77 + 26.4523 / 60 = 77.440872,
        // negated for W.
        QTest::newRow("leading zeros") << "$GPGLL,3854.5087,N,07726.4523,W,125106,A\r"
                                       << 38.908477783203125 << -77.44087219238281;
        // With no field after the longitude, the longitude's own text is taken for the hemisphere.
        // It is not "W", so the result is positive: -kFallbackLon.
        QTest::newRow("three fields: E/W is the longitude")
            << "$GPGLL,3402.19,N,8107.9602\r" << kFallbackLat << -kFallbackLon;
        QTest::newRow("no fix: empty fields") << "$GPGLL,,,,,,V,N*64\r" << kept << kept;
        // A position counts as a whole: a good latitude with no longitude must leave both outputs
        // alone.
        QTest::newRow("empty longitude") << "$GPGLL,4529.079,N,,W,172330,A\r" << kept << kept;
        QTest::newRow("latitude not a number") << "$GPGLL,45x9.079,N,12251.708,W\r" << kept << kept;
        QTest::newRow("no comma") << "$GPGLL\r" << kept << kept;
        QTest::newRow("$$$") << "$$$" << kept << kept;
        QTest::newRow("$$$ CR") << "$$$\r" << kept << kept;
        QTest::newRow("heads only") << "$GPGLL,$GPGLL,\r\n$GPGLL,,\r" << kept << kept;
        QTest::newRow("huge number") << "$GPGLL,1e300,N,12251.708,W\r" << kept << kept;
        QTest::newRow("degrees beyond 16 bits")
            << "$GPGLL,99999999,N,12251.708,W\r" << kept << kept;
        QTest::newRow("infinity") << "$GPGLL,inf,N,nan,W\r" << kept << kept;
        QTest::newRow("bad one keeps the earlier")
            << road + "$GPGLL,,N,,W\r" << kRoadLat << kRoadLon;
        // A sentence runs up to its CR, and a "$" in the middle does not start a new one, so this
        // whole line counts as a GPGGA.
        QTest::newRow("sentence that lost its end swallows the next")
            << "$GPGGA,1,2$GPGLL,4529.079,N,12251.708,W\r" << kept << kept;
        QTest::newRow("binary noise")
            << QString::fromLatin1(QByteArray("\x00\xff$\x80\r\x01$GPGLL\xfe,\r", 14)) << kept
            << kept;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(double, latitude);
        QFETCH(double, longitude);
        // Both starting values are exact in a float and match none of the expected positions, so
        // an output still holding them was not written.
        float lat = 1.5f;
        float lon = 2.5f;
        ParseGllSentences(text, lat, lon);
        QCOMPARE(double(lat), qIsNaN(latitude) ? 1.5 : latitude);
        QCOMPARE(double(lon), qIsNaN(longitude) ? 2.5 : longitude);
    }

    // The [Gps] rules over sentences. With every rule off the result is exactly what the
    // reader always decoded; each rule on its own, and all three together.
    void rules_data()
    {
        // One sentence per row, then the expected answer under five rule sets: no rule, each rule
        // alone, and the three together.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("off");
        QTest::addColumn<bool>("anyTalker");
        QTest::addColumn<bool>("validOnly");
        QTest::addColumn<bool>("checksum");
        QTest::addColumn<bool>("all");
        const auto row = [](const char* name, const char* text, bool off, bool any, bool valid,
                            bool sum, bool all) {
            QTest::newRow(name) << QString::fromLatin1(text) + QLatin1Char('\r') << off << any
                                << valid << sum << all;
        };
        row("GP, status A, no checksum", "$GPGLL,4529.079,N,12251.708,W,172330.895,A", true, true,
            true, false, false);
        // The checksum is the XOR of the characters between "$" and "*". The other rows follow
        // from 28: adding ",A" XORs in 2C and 41, 28 ^ 6D = 45, and changing the talker from GP to
        // GN XORs in 50 ^ 4E = 1E, 45 ^ 1E = 5B.
        row("GP, good checksum", "$GPGLL,4529.079,N,12251.708,W,172330.895,A*28", true, true, true,
            true, true);
        row("GP, bad checksum", "$GPGLL,4529.079,N,12251.708,W,172330.895,A*29", true, true, true,
            false, false);
        // A checksum needs two hex digits; a single one is refused, not padded.
        row("GP, one hex digit", "$GPGLL,4529.079,N,12251.708,W,172330.895,A*8", true, true, true,
            false, false);
        row("GP, checksum not hex", "$GPGLL,4529.079,N,12251.708,W,172330.895,A*ZZ", true, true,
            true, false, false);
        row("GP, mode A", "$GPGLL,4529.079,N,12251.708,W,172330.895,A,A*45", true, true, true, true,
            true);
        row("GP, mode D", "$GPGLL,4529.079,N,12251.708,W,172330.895,A,D*40", true, true, true, true,
            true);
        row("GP, status V mode N", "$GPGLL,4529.079,N,12251.708,W,172330.895,V,N*5D", true, true,
            false, true, false);
        // Status and mode both have to be good for the ValidOnly rule: the status A does not
        // outweigh the mode N.
        row("GP, status A mode N", "$GPGLL,4529.079,N,12251.708,W,172330.895,A,N*4A", true, true,
            false, true, false);
        // A missing status fails ValidOnly just as a V does, although the checksum is right.
        row("GP, no status (before NMEA 2.0)", "$GPGLL,4529.079,N,12251.708,W,172330.895*45", true,
            true, false, true, false);
        // The talker decides first: ValidOnly or Checksum alone still leaves a GN sentence
        // undecoded, and only with AnyTalker on do the other two get a say.
        row("GN, good checksum", "$GNGLL,4529.079,N,12251.708,W,172330.895,A,A*5B", false, true,
            false, false, true);
        row("GL, good checksum", "$GLGLL,4529.079,N,12251.708,W,172330.895,A,A*59", false, true,
            false, false, true);
        row("BD, good checksum", "$BDGLL,4529.079,N,12251.708,W,172330.895,A,A*54", false, true,
            false, false, true);
        row("GN, bad checksum", "$GNGLL,4529.079,N,12251.708,W,172330.895,A,A*5C", false, true,
            false, false, false);
        // AnyTalker means two capital letters before "GLL", so small letters and digits are
        // refused even with it on.
        row("talker in small letters", "$gnGLL,4529.079,N,12251.708,W,172330.895,A", false, false,
            false, false, false);
        row("talker with a digit", "$G1GLL,4529.079,N,12251.708,W,172330.895,A", false, false,
            false, false, false);
        row("GNGGA is not GLL", "$GNGGA,4529.079,N,12251.708,W,172330.895,A", false, false, false,
            false, false);
    }
    void rules()
    {
        QFETCH(QString, text);
        QFETCH(bool, off);
        QFETCH(bool, anyTalker);
        QFETCH(bool, validOnly);
        QFETCH(bool, checksum);
        QFETCH(bool, all);
        // Decoded, and at the road's position (anything else decoded fails the row).
        const auto decodes = [&](const GllRules& rules) {
            float lat = 1.5f;
            float lon = 2.5f;
            GllScan scan;
            ParseGllSentences(text, lat, lon, rules, &scan);
            // Nothing written and nothing counted: the sentence was passed over.
            if (lat == 1.5f && lon == 2.5f && scan.decoded == 0)
                return false;
            return double(lat) == kRoadLat && double(lon) == kRoadLon && scan.decoded == 1;
        };
        float lat = 1.5f;
        float lon = 2.5f;
        ParseGllSentences(text, lat, lon); // as the reader always decoded
        // The call without rules and the call with a default GllRules below must give the same
        // answer, the "off" column.
        QCOMPARE(lat != 1.5f, off);
        QCOMPARE(decodes(GllRules{}), off);
        // The initialisers go by position: anyTalker, validOnly, checksum. Reordering the fields
        // of GllRules would silently swap the meaning of these lines.
        QCOMPARE(decodes(GllRules{true, false, false}), anyTalker);
        QCOMPARE(decodes(GllRules{false, true, false}), validOnly);
        QCOMPARE(decodes(GllRules{false, false, true}), checksum);
        QCOMPARE(decodes(GllRules{true, true, true}), all);
    }

    // The settings file's [Gps] keys reach the reader; the fixed sentence stands as it is
    // whatever they say; the scan tells why nothing was decoded.
    void rulesFromTheSettingsFile()
    {
        const QByteArray gn = "$GNGLL,4529.079,N,12251.708,W,172330.895,A,A*5B\r\n";
        setGpsRules(true, true, true);
        float lat = 0;
        float lon = 0;
        // COM1 has no device yet and the three rules are on, but the built-in position still comes
        // through, so the rules must not be applied to it.
        ReadGpsPosition(lat, lon); // no receiver yet: the fixed sentence, rules or not
        QCOMPARE(double(lat), kFallbackLat);
        QCOMPARE(LastRead().state, ReadState::CannotOpen);

        QVERIFY(openAt(m_a, m_com1));
        // Forgets the failed open and its state, so that the next read opens the port from
        // scratch.
        ResetGpsReader();
        setGpsRules(false, false, false);
        lat = lon = 0;
        ReadGpsPosition(lat, lon);
        feed(m_a, gn, lat, lon);
        QCOMPARE(lat, 0.0f);
        // The scan remembers which talker it passed over, and the status text turns that into the
        // setting the user has to change.
        QCOMPARE(LastRead().scan.otherTalker, QStringLiteral("GN"));
        QVERIFY2(
            StateText(LastRead())
                .contains(QLatin1String("no $GPGLL; the receiver sends $GNGLL: set Gps/AnyTalker")),
            qPrintable(StateText(LastRead())));

        // No reset and no reopening here: the changed rule has to reach a reader whose port is
        // already open.
        setGpsRules(true, false, false);
        QVERIFY(m_a.write(gn));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(double(lat), kRoadLat);
        QCOMPARE(LastRead().state, ReadState::Position);

        setGpsRules(true, true, true); // a void fix and a spoilt checksum are both passed over
        // Back to 0 so that an output still at 0 afterwards proves that the sentence was passed
        // over.
        lat = lon = 0;
        // 43 is the right checksum, so the V and N are the only reason to refuse it. In the next
        // sentence the status is good and 00 stands where 5B belongs, so only the checksum can be
        // the reason.
        feed(m_a, "$GNGLL,4529.079,N,12251.708,W,172330.895,V,N*43\r\n", lat, lon);
        QCOMPARE(lat, 0.0f);
        QVERIFY(StateText(LastRead()).contains(QLatin1String("Gps/ValidOnly")));
        feed(m_a, "$GNGLL,4529.079,N,12251.708,W,172330.895,A,A*00\r\n", lat, lon);
        QCOMPARE(lat, 0.0f);
        QVERIFY(StateText(LastRead()).contains(QLatin1String("Gps/Checksum")));
    }

    void integerPart_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("part");
        QTest::newRow("34.0219") << 34.0219f << 34;
        QTest::newRow("122.5171") << 122.5171f << 122;
        QTest::newRow("90") << 90.0f << 90;
        QTest::newRow("0.005") << 0.005f << 0;
        QTest::newRow("0") << 0.0f << 0;
        QTest::newRow("0.9999999") << 0.9999999f << 0;
        QTest::newRow("rounds to 7 digits first") << 99.999999f << 100;
        // Seven digits still hold 34.99999, so it must stay 34 and not be rounded up to 35.
        QTest::newRow("just below 35 at 7 digits") << 34.99999f << 34;
        // Truncation goes toward zero; rounding down would give -35.
        QTest::newRow("negative truncates") << -34.5f << -34;
        // The result is clamped to the 16-bit range. Wrapping would turn 1000000 into 16960, a
        // plausible but wrong number.
        QTest::newRow("beyond 16 bits saturates") << 1.0e6f << 32767;
    }
    void integerPart()
    {
        QFETCH(float, value);
        QFETCH(int, part);
        QCOMPARE(int(IntegerPart(value)), part);
    }

    void portUnavailableGivesTheFallback_data()
    {
        QTest::addColumn<QString>("device");
        QTest::newRow("missing device") << "";
        QTest::newRow("not a terminal") << "/dev/null"; // opens, then "Port in use." ever after
    }
    void portUnavailableGivesTheFallback()
    {
        QFETCH(QString, device);
        // The first row leaves COM1 at its usual path, where this test links nothing.
        setSerialDevice(1, device.isEmpty() ? m_com1 : device);
        // Repeated because the calls take different ways: /dev/null stays open after the first, so
        // the later ones meet "Port in use." and must still end in the fallback. Fresh zeros show
        // that each call writes it anew.
        for (int call = 0; call < 3; ++call) {
            float lat = 0;
            float lon = 0;
            ReadGpsPosition(lat, lon);
            QCOMPARE(double(lat), kFallbackLat);
            QCOMPARE(double(lon), kFallbackLon);
        }
        // A port whose device opened but could not be set up still counts as open; a missing
        // device leaves it closed.
        QCOMPARE(modCOMM::CommIsOpen(1), !device.isEmpty());
    }

    void readsTheFixWaitingAtThePort()
    {
        QVERIFY(openAt(m_a, m_com1));
        float lat = 1.5f;
        float lon = 2.5f;
        ReadGpsPosition(lat, lon); // opens; nothing waits yet
        QCOMPARE(lat, 1.5f);
        QVERIFY(modCOMM::CommIsOpen(1));
        // The two ends of a pseudo-terminal share their line settings, so the master shows the
        // speed the reader set on its side.
        termios t{};
        QCOMPARE(tcgetattr(m_a.masterFd(), &t), 0);
        QCOMPARE(cfgetispeed(&t), speed_t(B4800));

        QVERIFY(m_a.write(kRoadFix));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(double(lat), kRoadLat);
        QCOMPARE(double(lon), kRoadLon);
        ReadGpsPosition(lat, lon); // nothing more: unchanged
        QCOMPARE(double(lat), kRoadLat);
    }

    // Whatever arrives, the reader neither crashes nor hangs, the position stays, and a good
    // sentence afterwards still counts.
    void garbageOnThePort_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // A fixed formula, so a failure can be repeated. 7919 is odd, so any 256 bytes in a row
        // contain each byte value once, "$" and CR among them; the first bytes are 13, 252 and
        // 235.
        QByteArray noise(4096, 0);
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 256);
        QTest::newRow("binary noise") << noise;
        QTest::newRow("100 KB line without CR") << ("$GPGLL," + QByteArray(100 * 1024, '7'));
        QTest::newRow("half sentences")
            << QByteArray("$GPGLL,4529.0,N,\r\n$GPGLL,4529.079,N,\r\n12251.708,W\r\n$GPG");
        QTest::newRow("$$$") << QByteArray(3000, '$');
        QTest::newRow("non-numeric fields")
            << QByteArray("$GPGLL,north,N,west,W,now,A\r\n$GPGLL,,,,,,V\r\n");
    }
    void garbageOnThePort()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(openAt(m_a, m_com1));
        float lat = 10.0f;
        float lon = 20.0f;
        ReadGpsPosition(lat, lon);
        // The added CR LF ends the last piece of garbage. Without it, the "$GPG" of the half
        // sentences would run into kRoadFix and swallow it.
        feed(m_a, bytes + "\r\n", lat, lon);
        QCOMPARE(lat, 10.0f);
        QCOMPARE(lon, 20.0f);
        // Unreadable text is not a port failure, so the port must not be closed for it.
        QVERIFY(modCOMM::CommIsOpen(1));
        QVERIFY(m_a.write(kRoadFix));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(double(lat), kRoadLat);
    }

    // A receiver at 19200 baud sending 2.5 kB a second: a two-second tick finds 5 kB waiting,
    // more than the terminal's queue and five times the read buffer. Each tick decodes the
    // newest sentence, never one a backlog has kept waiting.
    void fastReceiverGivesTheNewestPosition()
    {
        QVERIFY(openAt(m_a, m_com1));
        // Chosen before the first read, so the port opens at this rate straight away.
        SelectGpsPort(1, 19200);
        float lat = 0;
        float lon = 0;
        ReadGpsPosition(lat, lon); // opens
        int sent = 0;              // each sentence a hundredth of a minute farther north
        for (int tick = 0; tick < 3; ++tick) {
            QByteArray bytes;
            // A sentence is 48 bytes here, so a tick gets 105 of them, 5040 bytes. After the first
            // tick the newest is 45 degrees 11.04 minutes, 45.184.
            while (bytes.size() < 5000) {
                const QByteArray body = "GPGLL,45" + QByteArray::number(10 + sent * 0.01, 'f', 2) +
                                        ",N,12251.708,W,172330.895,A,A";
                bytes += '$' + body + '*' + checksum(body) + "\r\n";
                ++sent;
            }
            QVERIFY(m_a.write(bytes)); // once written, every byte is with the kernel
            // The terminal's queue holds about 4 KiB, so the count cannot reach 5040; a nearly
            // full queue is the sign to go on.
            QTRY_VERIFY(modCOMM::CommBytesWaiting(1) >= 4000);
            ReadGpsPosition(lat, lon);
            const double newest = 45.0 + (10 + (sent - 1) * 0.01) / 60.0;
            // One sentence is 0.01 / 60 = 0.00017 degrees from the next, so a limit of 0.00001
            // rejects even the last but one, yet leaves room for the rounding of a float near 45.
            QVERIFY2(std::fabs(lat - newest) < 1e-5,
                     qPrintable(QStringLiteral("tick %1: %2, the newest %3")
                                    .arg(tick)
                                    .arg(double(lat), 0, 'f', 6)
                                    .arg(newest, 0, 'f', 6)));
            // One tick has to empty the port, or what is left would make the next tick late.
            QCOMPARE(modCOMM::CommBytesWaiting(1), 0);
        }
    }

    // A receiver that went away is "away", never at the built-in position: the fixed
    // sentence stands in only until the port has opened once in this run.
    void receiverUnpluggedAndPluggedBack()
    {
        QVERIFY(openAt(m_a, m_com1));
        float lat = 0;
        float lon = 0;
        ReadGpsPosition(lat, lon);
        // The port is open but has delivered no sentence, which is neither a fallback nor a
        // receiver that is away.
        QCOMPARE(LastRead().state, ReadState::NoPosition);
        QVERIFY(m_a.write(kRoadFix));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(LastRead().state, ReadState::Position);

        m_a.closeMaster();         // unplugged
        ReadGpsPosition(lat, lon); // the read fails: nothing decoded, the outputs stay
        QCOMPARE(double(lat), kRoadLat);
        // The failed read must also close the port, or a later tick could not open the device that
        // comes back.
        QVERIFY(!modCOMM::CommIsOpen(1));
        QCOMPARE(LastRead().state, ReadState::Away);
        for (int tick = 0; tick < 3; ++tick) { // cannot open: still nothing, never the fallback
            // Fresh zeros for each tick: they would reveal a fallback or an old position being
            // written. The error text shows that the tick did try to open the port again.
            float tickLat = 0;
            float tickLon = 0;
            ReadGpsPosition(tickLat, tickLon);
            QCOMPARE(tickLat, 0.0f);
            QCOMPARE(tickLon, 0.0f);
            QCOMPARE(LastRead().state, ReadState::Away);
            QVERIFY2(LastRead().error.contains(QLatin1String("CommOpen (CreateFile)")),
                     qPrintable(LastRead().error));
        }

        QVERIFY(m_a.reopen()); // plugged back: a new device behind the same path
        // This read only gets the port open again; the sentence is written afterwards so that
        // opening cannot discard it.
        ReadGpsPosition(lat, lon);
        QVERIFY(modCOMM::CommIsOpen(1));
        QVERIFY(m_a.write("$GPGLL,3400,S,8100,E,000000,A\r\n"));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(lat, -34.0f);
        QCOMPARE(lon, 81.0f);

        // A reset (a new run) knows nothing of the earlier open: the fallback again.
        m_a.closeMaster();
        ResetGpsReader();
        ReadGpsPosition(lat, lon);
        QCOMPARE(double(lat), kFallbackLat);
        QCOMPARE(LastRead().state, ReadState::CannotOpen);
    }

    void portChoiceMovesTheReader()
    {
        QCOMPARE(int(ChosenPort()), 1);
        QCOMPARE(int(ChosenBaud()), 4800);
        QVERIFY(openAt(m_a, m_com1));
        QVERIFY(openAt(m_b, m_com2));
        float lat = 0;
        float lon = 0;
        ReadGpsPosition(lat, lon);
        QVERIFY(modCOMM::CommIsOpen(1));

        SelectGpsPort(2, 9600);
        QCOMPARE(int(ChosenPort()), 2);
        QCOMPARE(int(ChosenBaud()), 9600);
        QVERIFY(modCOMM::CommIsOpen(1)); // nothing happens before the next read
        // The read carries out the choice: it closes the old port and opens the new one at its own
        // rate.
        ReadGpsPosition(lat, lon);
        QVERIFY(!modCOMM::CommIsOpen(1));
        QVERIFY(modCOMM::CommIsOpen(2));
        termios t{};
        QCOMPARE(tcgetattr(m_b.masterFd(), &t), 0);
        QCOMPARE(cfgetispeed(&t), speed_t(B9600));

        // Read by mistake, this sentence would move the position to 34, -81, and the comparison
        // with kRoadLat would fail.
        QVERIFY(m_a.write("$GPGLL,3400,N,8100,W\r\n")); // the old port is no longer read
        QVERIFY(m_b.write(kRoadFix));
        QVERIFY(ticksUntilMoved(lat, lon));
        QCOMPARE(double(lat), kRoadLat);

        // The same choice again keeps the port: what waits there is not purged.
        SelectGpsPort(2, 9600);
        QVERIFY(m_b.write("$GPGLL,3400,N,8100,E\r\n"));
        // The sentence is 22 bytes, CR LF included. Waiting for the full count means that a single
        // read must find it, so a purge by a needless reopening would show.
        QTRY_COMPARE(modCOMM::CommBytesWaiting(2), 22);
        ReadGpsPosition(lat, lon);
        QCOMPARE(lat, 34.0f);

        // Another rate on the same port reopens it.
        SelectGpsPort(2, 4800);
        ReadGpsPosition(lat, lon);
        QCOMPARE(tcgetattr(m_b.masterFd(), &t), 0);
        QCOMPARE(cfgetispeed(&t), speed_t(B4800));

        // Choices the window cannot make are refused.
        SelectGpsPort(5, 4800);
        // A refused call must change nothing at all: the last one names a valid port with a rate
        // of 0, and the port must still not become 1.
        SelectGpsPort(0, 4800);
        SelectGpsPort(1, 0);
        QCOMPARE(int(ChosenPort()), 2);
        QCOMPARE(int(ChosenBaud()), 4800);

        ResetGpsReader();
        QCOMPARE(int(ChosenPort()), 1);
        QCOMPARE(int(ChosenBaud()), 4800);
        QVERIFY(!modCOMM::CommIsOpen(2));
    }

private:
    // The order matters: there is no device to link to until open() has succeeded.
    static bool openAt(PtyPair& pty, const QString& link) { return pty.open() && pty.linkAt(link); }

    // The two hex digits of an NMEA sentence's checksum over `body` (between "$" and "*").
    static QByteArray checksum(const QByteArray& body)
    {
        // XOR over the bytes, then two capital hex digits. "AB" gives 41 ^ 42 = 3, padded to "03";
        // without the padding the parser would see one digit and refuse it.
        unsigned sum = 0;
        for (const char c : body)
            sum ^= static_cast<unsigned char>(c);
        return QByteArray::number(sum, 16).toUpper().rightJustified(2, '0');
    }

    // Reader ticks until one changes the position (what was written may still be on its way).
    static bool ticksUntilMoved(float& lat, float& lon)
    {
        // The old values are the yardstick, so a sentence that repeats the current position goes
        // unnoticed and the wait ends in false after five seconds. Callers need to start from a
        // different position.
        const float oldLat = lat;
        const float oldLon = lon;
        return QTest::qWaitFor(
            [&] {
                ReadGpsPosition(lat, lon);
                return lat != oldLat || lon != oldLon;
            },
            5000);
    }

    // Writes in pieces the reader can keep up with; once a piece has arrived, reads until the
    // port's queue is empty again.
    static void feed(PtyPair& pty, const QByteArray& bytes, float& lat, float& lon)
    {
        // 1000 bytes fit into the terminal's queue, so the waiting count can reach the size of the
        // piece. The count is taken on port 1, which must already be open on `pty`. A failed check
        // ends feed() and marks the test as failed, but the caller carries on.
        for (qsizetype at = 0; at < bytes.size(); at += 1000) {
            const QByteArray chunk = bytes.mid(at, 1000);
            QVERIFY(pty.write(chunk));
            QTRY_COMPARE(modCOMM::CommBytesWaiting(1), int(chunk.size())); // all of it arrived
            QVERIFY(QTest::qWaitFor(
                [&] {
                    ReadGpsPosition(lat, lon);
                    return modCOMM::CommBytesWaiting(1) == 0;
                },
                5000));
        }
    }

    // Declared first and so destroyed last: the directory outlives the pseudo-terminals whose
    // links lie in it.
    QTemporaryDir m_config;
    QString m_com1;
    QString m_com2;
    PtyPair m_a;
    PtyPair m_b;
};

// Gives the tests an event loop, which the waits rely on, without needing a display.
QTEST_GUILESS_MAIN(TestKelvoLocation)
#include "tst_kelvolocation.moc"
