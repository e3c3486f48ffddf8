// The pure readers under the gpsd client: one line of gpsd's JSON into a report value, and a
// COM port's gpsd:// mapping into an address. Tables of named rows; no socket, no gpsd.

#include "gps/GpsdAddress.h"
#include "gps/GpsdReport.h"

#include <QElapsedTimer>
#include <QTest>

#include <variant>

using namespace gpsd;

namespace {

// Fifteen significant digits are as many as a double always keeps from decimal text, and 'g' drops
// trailing zeros, so 45.484650000 reads back as 45.48465 and 4.5E1 as 45. An absent value prints
// as "-", which no number prints as.
QString number(const std::optional<double>& v)
{
    return v ? QString::number(*v, 'g', 15) : QStringLiteral("-");
}

// A report in one short line, so a row says what it expects at a glance.
QString describe(const Report& report)
{
    // A refusal is told apart first and without its reason; reports() adds the reason to its
    // failure message, so rows stay free of wording.
    if (std::holds_alternative<Refusal>(report))
        return QStringLiteral("refused");
    if (const auto* t = std::get_if<Tpv>(&report)) {
        QString text = QStringLiteral("TPV %1 %2,%3")
                           .arg(t->mode)
                           .arg(number(t->latitude), number(t->longitude));
        // The fix mark comes from the report itself, not from the printed mode and place. The rows
        // therefore pin hasFix(): mode 2 or 3 with both coordinates has a fix, while mode 1 with a
        // place or mode 3 lacking a longitude has none.
        if (t->hasFix())
            text += QStringLiteral(" fix");
        if (!t->device.isEmpty())
            text += QStringLiteral(" on ") + t->device;
        // One of the two is enough to print the pair; the other then shows as "-".
        if (t->speed || t->track)
            text += QStringLiteral(" moving %1 %2").arg(number(t->speed), number(t->track));
        return text;
    }
    if (const auto* d = std::get_if<Devices>(&report))
        return QStringLiteral("DEVICES %1").arg(d->count);
    if (const auto* d = std::get_if<Device>(&report))
        return QStringLiteral("DEVICE ") + d->path;
    // std::get throws when the variant holds anything else, so an alternative added to Report
    // needs its own branch above this line.
    return QStringLiteral("other ") + std::get<OtherClass>(report).name;
}

} // namespace

// Qt Test runs each slot ending in _data first, then the slot of the same name once for each row
// it made. A failed check ends that row only, and the remaining rows still run.
class TestGpsdReport final : public QObject
{
    Q_OBJECT
private slots:
    void reports_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("expected");
        // Rows write JSON's double quotes as single ones.
        const auto row = [](const char* name, QByteArray line, const char* expected) {
            // Each single quote is replaced, so a row written through this helper cannot carry an
            // apostrophe of its own. The expected text is decoded as UTF-8, which the row with
            // escapes in the device relies on.
            QTest::newRow(name) << line.replace('\'', '"') << QString::fromUtf8(expected);
        };
        // As Debian's gpsd 3.22 writes them.
        row("good TPV",
            "{'class':'TPV','device':'/dev/pts/3','mode':3,'time':'2026-12-22T09:54:12.000Z',"
            "'ept':0.005,'lat':45.484650000,'lon':-122.861800000,'altHAE':30.500,'epx':2.1,"
            "'track':87.5000,'speed':12.300,'climb':0.000,'eps':4.2}"
            "\r",
            "TPV 3 45.48465,-122.8618 fix on /dev/pts/3 moving 12.3 87.5");
        row("mode 1, no place", "{'class':'TPV','device':'/dev/pts/3','mode':1}",
            "TPV 1 -,- on /dev/pts/3");
        // The coordinates are kept as sent even though the mode gives no fix; a caller has to ask
        // hasFix() and not just look for a latitude.
        row("mode 1 with a place", "{'class':'TPV','mode':1,'lat':45.5,'lon':-122.5}",
            "TPV 1 45.5,-122.5");
        row("mode 2", "{'class':'TPV','mode':2,'lat':45.5,'lon':-122.5}", "TPV 2 45.5,-122.5 fix");
        row("mode 3", "{'class':'TPV','mode':3,'lat':-33.8568,'lon':151.2153}",
            "TPV 3 -33.8568,151.2153 fix");
        row("mode 0", "{'class':'TPV','mode':0,'lat':45.5,'lon':-122.5}", "TPV 0 45.5,-122.5");
        // A missing mode reads as 0, which gives no fix, and does not refuse the line.
        row("no mode", "{'class':'TPV','lat':45.5,'lon':-122.5}", "TPV 0 45.5,-122.5");
        // Only the whole numbers 0 to 3 are modes. Anything else, a quoted 3 included, refuses the
        // whole line instead of falling back to mode 0.
        row("mode 4", "{'class':'TPV','mode':4,'lat':45.5,'lon':-122.5}", "refused");
        row("mode 2.5", "{'class':'TPV','mode':2.5,'lat':45.5,'lon':-122.5}", "refused");
        row("mode as text", "{'class':'TPV','mode':'3','lat':45.5,'lon':-122.5}", "refused");
        row("mode -1", "{'class':'TPV','mode':-1}", "refused");
        row("missing latitude", "{'class':'TPV','mode':3,'lon':10}", "TPV 3 -,10");
        row("missing longitude", "{'class':'TPV','mode':3,'lat':45.5}", "TPV 3 45.5,-");
        // The limits themselves are valid: -90 and 180 are kept and make a fix.
        row("the poles and the date line", "{'class':'TPV','mode':2,'lat':-90,'lon':180}",
            "TPV 2 -90,180 fix");
        // A number out of range costs only that coordinate: 91.5 becomes absent, the longitude 10
        // stays, and with one coordinate gone there is no fix. A value of the wrong type, as in
        // the rows with text or null, refuses the line.
        row("beyond the poles", "{'class':'TPV','mode':2,'lat':91.5,'lon':10}", "TPV 2 -,10");
        row("beyond the date line", "{'class':'TPV','mode':2,'lat':1,'lon':-180.5}", "TPV 2 1,-");
        row("latitude as text", "{'class':'TPV','mode':3,'lat':'north','lon':1}", "refused");
        row("latitude null", "{'class':'TPV','mode':3,'lat':null,'lon':1}", "refused");
        // Bare NaN and Infinity are not JSON tokens, and the quoted form is a string where a
        // number belongs, so both spellings are refused.
        row("NaN", "{'class':'TPV','mode':2,'lat':NaN,'lon':1}", "refused");
        row("NaN as text", "{'class':'TPV','mode':2,'lat':'NaN','lon':1}", "refused");
        row("Infinity", "{'class':'TPV','mode':2,'lat':1,'lon':-Infinity}", "refused");
        // 1e400 does not fit a double, so the line is refused. 1e308 does fit, and is then dropped
        // as a latitude beyond 90, which is why the row "huge but a double" still yields a report.
        row("huge number", "{'class':'TPV','mode':2,'lat':1e400,'lon':1}", "refused");
        row("huge negative number", "{'class':'TPV','mode':2,'lat':1,'lon':-1e400}", "refused");
        row("huge but a double", "{'class':'TPV','mode':2,'lat':1e308,'lon':1}", "TPV 2 -,1");
        row("huge speed", "{'class':'TPV','mode':2,'lat':1,'lon':1,'speed':1e999}", "refused");
        row("many digits",
            "{'class':'TPV','mode':2,'lat':45.484650000000000000000000000000000001,'lon':1}",
            "TPV 2 45.48465,1 fix");
        row("exponent", "{'class':'TPV','mode':2,'lat':4.5E1,'lon':-1.225e+2}",
            "TPV 2 45,-122.5 fix");
        row("minus zero", "{'class':'TPV','mode':2,'lat':-0.0,'lon':0}", "TPV 2 0,0 fix");
        // This row and the next three hold forms that C's strtod accepts but JSON's number grammar
        // forbids, so the grammar has to be checked apart from the conversion.
        row("leading zero", "{'class':'TPV','mode':2,'lat':045,'lon':1}", "refused");
        row("plus sign", "{'class':'TPV','mode':2,'lat':+45,'lon':1}", "refused");
        row("point without digits", "{'class':'TPV','mode':2,'lat':45.,'lon':1}", "refused");
        row("digits after a point only", "{'class':'TPV','mode':2,'lat':.5,'lon':1}", "refused");
        // Nesting inside a TPV refuses it, though both coordinates are readable; the inner 'lat'
        // must not be taken for the outer one. Other classes may nest, as the SKY row shows.
        row("nested object", "{'class':'TPV','mode':2,'lat':1,'lon':2,'x':{'lat':3}}", "refused");
        row("nested array", "{'class':'TPV','mode':2,'lat':1,'lon':2,'x':[]}", "refused");
        row("a member twice", "{'class':'TPV','mode':2,'lat':1,'lon':2,'lat':3}", "refused");
        row("other members passed over",
            "{'class':'TPV','mode':2,'lat':1,'lon':2,'x':true,'y':false,'z':null,'w':'s'}",
            "TPV 2 1,2 fix");
        // The class may come last, so members met before it cannot be judged by class until the
        // object has been read.
        row("class not first", "{'mode':2,'lat':1,'lon':2,'class':'TPV'}", "TPV 2 1,2 fix");
        row("blanks between tokens",
            " { 'class' : 'TPV' , 'mode' : 2 ,\t'lat':1,"
            "'lon':2 }  \r",
            "TPV 2 1,2 fix");
        row("escapes in the device",
            "{'class':'TPV','device':'\\/dev\\/tty\\u00e9\\ud83d\\ude00','mode':1}",
            "TPV 1 -,- on /dev/tty\u00e9\U0001F600");
        row("device not a string", "{'class':'TPV','device':7,'mode':1}", "refused");
        row("a lone surrogate", "{'class':'TPV','device':'\\ud83d','mode':1}", "refused");
        row("an unknown escape", "{'class':'TPV','device':'\\x41','mode':1}", "refused");
        // A tab is allowed between tokens, as in the row with blanks, but not unescaped inside a
        // string.
        row("a raw control character", "{'class':'TPV','device':'a\tb','mode':1}", "refused");
        // Other classes.
        row("version", "{'class':'VERSION','release':'3.22','rev':'3.22','proto_major':3}",
            "other VERSION");
        row("sky, nested as gpsd nests it",
            "{'class':'SKY','satellites':[{'PRN':5,'el':40.0,'used':false},{'PRN':7}]}",
            "other SKY");
        row("class in other letters", "{'class':'tpv','mode':2,'lat':1,'lon':2}", "other tpv");
        row("no devices", "{'class':'DEVICES','devices':[]}", "DEVICES 0");
        // The count is of list entries; the second one has no class of its own and still counts.
        row("two devices",
            "{'class':'DEVICES','devices':[{'class':'DEVICE','path':'/dev/a'},{'path':'/b'}]}",
            "DEVICES 2");
        row("devices not a list", "{'class':'DEVICES','devices':{}}", "refused");
        row("devices missing", "{'class':'DEVICES'}", "refused");
        row("a device", "{'class':'DEVICE','path':'/dev/ttyACM0','activated':0}",
            "DEVICE /dev/ttyACM0");
        // The brackets balance and the rest is valid, so only the depth can refuse this line.
        row("deeper than gpsd nests", "{'class':'SKY','x':[[[[[[[[[[1]]]]]]]]]]}", "refused");
        // What is not one report as gpsd writes it.
        row("empty", "", "refused");
        // The carriage return ending a line is passed over, which leaves nothing here, the same as
        // an empty line.
        row("a carriage return", "\r", "refused");
        row("no class", "{'mode':2,'lat':1,'lon':2}", "refused");
        row("class not a string", "{'class':1,'mode':2}", "refused");
        row("empty object", "{}", "refused");
        row("not an object", "['class','TPV']", "refused");
        row("not JSON", "{not json}", "refused");
        row("truncated", "{'class':'TPV','mode':2,'lat':45.4", "refused");
        row("truncated in a string", "{'class':'TPV','device':'/dev", "refused");
        row("truncated in an escape", "{'class':'TPV','device':'\\u00", "refused");
        row("a comma before the end", "{'class':'TPV','mode':2,}", "refused");
        row("two objects", "{'class':'TPV','mode':1}{'class':'TPV','mode':1}", "refused");
        row("misspelt literal", "{'class':'VERSION','x':tru}", "refused");
        // Lines that libgps's own parser never returned from.
        row("a second class tag",
            "{'class':'TPV','mode':2,'lat':1e4,'mode':'3','class':'TPV','mode':2,'lat':1e4,"
            "'mode':'3','lat':'north'}",
            "refused");
        // Only a class on the outermost object counts; the one inside the list must not make this
        // a DEVICE report.
        row("a class tag only inside",
            "{'clXss':'DEVICES','devices':[{'class':'DEVICE','path':'/dev/ttyACM0'}]}", "refused");
        row("an object, then a malformed one", "{'class':'TPV','mode':3}z{'class':'TPV',%'mode':3}",
            "refused");
        QByteArray longest = "{\"class\":\"VERSION\",\"x\":\"";
        // The opening text is 24 bytes and the closing quote and brace are 2, so the filler brings
        // the line to exactly kMaxReportLine bytes.
        longest += QByteArray(kMaxReportLine - longest.size() - 2, 'x') + "\"}";
        QTest::newRow("as long as a line may be") << longest << QStringLiteral("other VERSION");
        // The first row already holds its own copy, so the insert changes only this one. A blank
        // after the brace is valid JSON, which leaves the length, now one byte over, as the sole
        // ground for refusal.
        QTest::newRow("longer than a line may be")
            << longest.insert(1, ' ') << QStringLiteral("refused");
    }
    void reports()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        const Report report = ParseReport(line);
        const QString got = describe(report);
        const auto* refusal = std::get_if<Refusal>(&report);
        // The reason is added to the message only, so a row that was refused unexpectedly says
        // why.
        QVERIFY2(got == expected, qPrintable(got + (refusal ? ": " + refusal->why : QString())));
        if (refusal)
            QVERIFY(!refusal->why.isEmpty());
    }

    // No line as long as a line may be holds a read up, however it is made.
    void worstLinesStayBounded_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("expected");
        const qsizetype n = kMaxReportLine;
        QTest::newRow("opening brackets")
            << "{\"class\":\"SKY\",\"x\":" + QByteArray(n - 20, '[') << "refused";
        // Every '1' grows to "1,", and the last "1]}" closes the list without a trailing comma.
        // With n even the line has 20 + (n - 40) + 3 = n - 17 bytes.
        QTest::newRow("commas in a list")
            << "{\"class\":\"SKY\",\"x\":[" + QByteArray(n / 2 - 20, '1').replace('1', "1,") + "1]}"
            << "other SKY";
        // Each 'u' becomes a six-byte escape for the letter A, so n / 6 - 10 escapes fit the limit
        // and decode to as many letters.
        QTest::newRow("escapes") << "{\"class\":\"TPV\",\"device\":\"" +
                                        QByteArray(n / 6 - 10, 'u').replace("u", "\\u0041") + "\"}"
                                 << "TPV 0 -,- on " + QString(n / 6 - 10, QLatin1Char('A'));
        QTest::newRow("digits") << "{\"class\":\"TPV\",\"lat\":" + QByteArray(n - 30, '7') + "}"
                                << "refused";
        // The member 'a' repeats n / 8 times and the line is still accepted, whereas a second
        // 'lat' in a TPV is refused: repeating a member the reader does not use is no error.
        QTest::newRow("members") << "{" + QByteArray(n / 8, 'm').replace("m", "\"a\":1,") +
                                        "\"class\":\"VERSION\"}"
                                 << "other VERSION";
    }
    void worstLinesStayBounded()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        // Without this check, a row grown past the limit would be refused for its length alone,
        // and the rows expecting "refused" would pass without testing their shape.
        QVERIFY(line.size() <= kMaxReportLine);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(describe(ParseReport(line)), expected);
        // The time covers parsing and describing together.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("expected"); // AddressText, or "refused: <part of the reason>"
        const auto row = [](const char* name, const char* mapping, const char* expected) {
            QTest::newRow(name) << QString::fromUtf8(mapping) << QString::fromUtf8(expected);
        };
        row("defaults", "gpsd://", "gpsd localhost:2947");
        // Outer blanks are trimmed and the scheme matches in either letter case, but the host
        // keeps its letters as typed.
        row("letter case and blanks", "  GPSD://Gps.Example.org  ", "gpsd Gps.Example.org:2947");
        row("host, port and device", "gpsd://10.0.0.5:3000/dev/ttyUSB0",
            "gpsd 10.0.0.5:3000 /dev/ttyUSB0");
        // The third slash ends an empty host, so host and port take their defaults and the rest is
        // the device.
        row("device alone", "gpsd:///dev/ttyACM0", "gpsd localhost:2947 /dev/ttyACM0");
        row("port alone", "gpsd://:3000", "gpsd localhost:3000");
        row("IPv6 with a port", "gpsd://[::1]:2947", "gpsd [::1]:2947");
        row("IPv6 without a port", "gpsd://[::1]", "gpsd [::1]:2947");
        row("IPv6 with a zone", "gpsd://[fe80::1%eth0]", "refused: bad host");
        row("IPv6 alone", "gpsd://[2001:db8::7]/dev/x", "gpsd [2001:db8::7]:2947 /dev/x");
        row("port 65535", "gpsd://h:65535", "gpsd h:65535");
        // A leading zero is fine within five digits, but "000080" below is refused though its
        // value is 80: the digits are limited as well as the value.
        row("port with a leading zero", "gpsd://h:02947", "gpsd h:2947");
        row("a serial device", "/dev/ttyUSB0", "refused: not a gpsd:// address");
        row("another scheme", "tcp://localhost:2947", "refused: not a gpsd:// address");
        row("empty port", "gpsd://localhost:", "refused: empty port");
        row("empty port after brackets", "gpsd://[::1]:", "refused: empty port");
        row("port 0", "gpsd://localhost:0", "refused: bad port \"0\"");
        row("port beyond 65535", "gpsd://localhost:65536", "refused: bad port");
        row("port of six digits", "gpsd://localhost:000080", "refused: bad port");
        row("port not a number", "gpsd://localhost:29x7", "refused: bad port \"29x7\"");
        row("port with a sign", "gpsd://localhost:+80", "refused: bad port");
        row("host with a blank", "gpsd://my host:2947", "refused: bad host");
        row("host with a quote", "gpsd://a\"b", "refused: bad host");
        // 254 letters are one more than the 253 a DNS name may have in text. The temporary string
        // lives until row() returns, and row() has copied it by then.
        row("host too long", ("gpsd://" + std::string(254, 'a')).c_str(), "refused: bad host");
        row("IPv6 without brackets", "gpsd://fe80::1", "refused: in brackets");
        // Without brackets "::1:2947" is itself a valid IPv6 address, so where the host ends and
        // the port begins cannot be told.
        row("IPv6 and a port without brackets", "gpsd://::1:2947", "refused: in brackets");
        row("bracket not closed", "gpsd://[::1:2947", "refused: lacks its");
        row("brackets around a name", "gpsd://[localhost]", "refused: not an IPv6 address");
        row("text after the brackets", "gpsd://[::1]x", "refused: after the host");
        row("device of a slash alone", "gpsd://localhost/", "refused: bad device");
        // The line break sits inside the device, where trimming the ends of the mapping does not
        // reach it.
        row("device with a line break", "gpsd://localhost/dev/a\n?POLL;", "refused: bad device");
    }
    void addresses()
    {
        QFETCH(QString, mapping);
        QFETCH(QString, expected);
        QString why;
        const std::optional<Address> address = ParseAddress(mapping, &why);
        const QString got = address ? AddressText(*address) : QStringLiteral("refused: ") + why;
        // "refused: " is nine characters, so mid(9) leaves the part of the reason to look for. A
        // part is enough: "bad port" also matches a reason that goes on to quote the port.
        if (expected.startsWith(QLatin1String("refused: ")))
            QVERIFY2(!address && got.contains(expected.mid(9)), qPrintable(got));
        else
            QCOMPARE(got, expected);
        QCOMPARE(IsGpsdMapping(mapping), !got.contains(QLatin1String("not a gpsd:// address")));
    }
};

// The readers need no window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestGpsdReport)
#include "tst_gpsdreport.moc"
