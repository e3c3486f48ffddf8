// The service's parts that need no network: a connection's reading of a request and its
// refusals, query decoding, escaping for XML, log redaction, the 16-bit ids given to sites with big
// keys, and the guest accounts when every user id is taken.

#include "server/Accounts.h"
#include "server/Geo.h"
#include "server/GuestRate.h"
#include "server/HttpServer.h"
#include "server/ImageBytes.h"
#include "server/Logger.h"
#include "server/Readiness.h"
#include "server/SiteCsv.h"
#include "server/Storage.h"
#include "server/Wire.h"
#include "server/WireIds.h"

#include <QSet>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>

// Runs the service's pure parts straight through their functions, with no socket opened. A slot
// with a _data partner is run by Qt Test once per row of its table; the others play one sequence
// of calls whose order matters, as when a logon must come before the clock moves. The slots share
// no members, so each builds its own accounts, sites or limiter. The tests that depend on time
// pass hand-set times or a clock reading a local variable, and expiry takes no waiting. Random
// sites come from fixed seeds, so a failing run can be repeated.
class tst_ServerParts final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds a table by the name of its test plus "_data". Rename one without the other and
    // the QFETCH calls in the test find no row to read from.
    void readRequest_data();
    void readRequest();
    void percentDecode_data();
    void percentDecode();
    void queryValue_data();
    void queryValue();
    void xmlEscape_data();
    void xmlEscape();
    void redactTarget_data();
    void redactTarget();
    void wireIdsDifferBetweenNeighbours();
    void wireIdsWhereSitesCrowd_data();
    void wireIdsWhereSitesCrowd();
    void wireIdsSharedOnlyWhenEveryIdIsTaken_data();
    void wireIdsSharedOnlyWhenEveryIdIsTaken();
    void accountsWhenEveryIdIsTaken();
    void idlestAccountGivesWayOnlyWhenEveryIdIsHeld();
    void unsavedAccountIsNotIssued();
    void checkedPasswordOnlyPasses();
    void clientAddress_data();
    void clientAddress();
    void forwardedAddress_data();
    void forwardedAddress();
    void guestHolder_data();
    void guestHolder();
    void guestRateLimit();
    void heldAccountsPerHolder();
    void newAccountsForTheWholeService();
    void imageRoomNotToBeHadIsAFailure_data();
    void imageRoomNotToBeHadIsAFailure();
    void readSharesGivesEachShareOnceAndItsFailure_data();
    void readSharesGivesEachShareOnceAndItsFailure();
    void readiness_data();
    void readiness();
    void logLineFormat_data();
    void logLineFormat();
};

void tst_ServerParts::readRequest_data()
{
    // Status 0 stands for a request to be answered, and a positive one for a refusal with that
    // HTTP status. Not every column counts in every row: with status -1 nothing after it is
    // compared, and "consumed" is compared for status 0 alone, so its value in a refusal's row
    // says nothing.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status"); // -1: more bytes needed
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("version");  // -1: none known
    QTest::addColumn<int>("consumed"); // -1: all of the bytes

    // Ends after a full header line but without the blank line that closes the header. Rows
    // therefore add further fields or just "\r\n", and the bare text serves below as the
    // unfinished header.
    const QByteArray get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const QByteArray chunked = get + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("GET") << (get + "\r\n") << 0 << true << QByteArray("/health") << 11 << -1;
    QTest::newRow("Connection: close")
        << (get + "Connection: close\r\n\r\n") << 0 << false << QByteArray("/health") << 11 << -1;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /a/x?y=1 HTTP/1.0\r\n\r\n") << 0 << false
                              << QByteArray("/a/x?y=1") << 10 << -1;
    QTest::newRow("HTTP/1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << 0 << true
        << QByteArray("/") << 10 << -1;
    QTest::newRow("empty Content-Length")
        << (get + "Content-Length: 0\r\n\r\n") << 0 << true << QByteArray("/health") << 11 << -1;
    // A chunked request is fine as long as its body turns out empty: the chunk "0" and the closing
    // blank line are read too, so all of the bytes count as consumed and a following request would
    // start in the right place.
    QTest::newRow("empty chunked body")
        << (chunked + "0\r\n\r\n") << 0 << true << QByteArray("/health") << 11 << -1;
    // The slash counts: 1 + 4095 = 4096 bytes is the longest target accepted. The refused row
    // further down has one byte more, 1 + 4096 = 4097, so the pair pins the limit from both sides.
    QTest::newRow("target of 4 KiB") << ("GET /" + QByteArray(4095, 'a') + " HTTP/1.1\r\n\r\n") << 0
                                     << true << ("/" + QByteArray(4095, 'a')) << 11 << -1;
    // The first request is 39 bytes of get plus the 2 of the blank line, so 41 are consumed. The
    // second request must stay unread for the next call; counting all the bytes here would lose
    // it.
    QTest::newRow("two pipelined") << (get + "\r\n" + "GET /second HTTP/1.1\r\n\r\n") << 0 << true
                                   << QByteArray("/health") << 11 << int(get.size() + 2);

    // Refused for its method although its body is empty. The header was read whole, so the version
    // is known, unlike in the rows for bodies, where the refusal comes with none.
    QTest::newRow("POST") << (QByteArray("POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n"))
                          << 405 << false << QByteArray() << 11 << -1;
    // A body is refused whether its length is announced or it comes in chunks. Neither refusal
    // keeps the connection, so the unread body cannot be taken for the next request.
    QTest::newRow("body with Content-Length")
        << (get + "Content-Length: 5\r\n\r\nhello") << 413 << false << QByteArray() << -1 << 0;
    QTest::newRow("chunked body") << (chunked + "5\r\nhello\r\n0\r\n\r\n") << 413 << false
                                  << QByteArray() << -1 << 0;
    QTest::newRow("target over 4 KiB") << ("GET /" + QByteArray(4096, 'a') + " HTTP/1.1\r\n\r\n")
                                       << 414 << false << QByteArray() << 11 << -1;
    QTest::newRow("header over 8 KiB") << (get + "X-Big: " + QByteArray(9000, 'a') + "\r\n\r\n")
                                       << 431 << false << QByteArray() << -1 << 0;
    // No blank line ever comes here, yet the answer is 431 and not "more bytes needed". Otherwise
    // a client sending an endless header would be waited for, and its bytes kept, without bound.
    QTest::newRow("unfinished header over 8 KiB")
        << (get + "X-Big: " + QByteArray(9000, 'a')) << 431 << false << QByteArray() << -1 << 0;
    // Past the header no parser limit holds; the bytes a connection keeps unread do.
    QTest::newRow("chunk extension over 16 KiB")
        << (chunked + "0;x=" + QByteArray(17000, 'a')) << 431 << false << QByteArray() << -1 << 0;
    QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << 400 << false << QByteArray() << -1
                             << 0;
    // The length of 12 is given by hand because a QByteArray made from the literal alone would
    // stop at the NUL, leaving "X-A: b" and testing something else. Count it again if the text
    // changes.
    QTest::newRow("NUL in a field")
        << (get + QByteArray("X-A: b\0c\r\n\r\n", 12)) << 400 << false << QByteArray() << -1 << 0;

    // Input that may still become a good request is not an error: no bytes at all, a header
    // without its blank line, and a last chunk lacking the final "\r\n" each ask for more.
    QTest::newRow("nothing yet") << QByteArray() << -1 << false << QByteArray() << -1 << 0;
    QTest::newRow("header unfinished") << get << -1 << false << QByteArray() << -1 << 0;
    QTest::newRow("chunked body unfinished")
        << (chunked + "0\r\n") << -1 << false << QByteArray() << -1 << 0;
}

void tst_ServerParts::readRequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(bool, keepAlive);
    QFETCH(QByteArray, target);
    QFETCH(int, version);
    QFETCH(int, consumed);
    // The view refers to the bytes of the fetched array, which stays in place to the end of the
    // test. It is built from pointer and length, so the row with a NUL reaches the parser whole.
    const auto outcome =
        kelvo::ReadRequest(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    // An empty outcome means wait for more bytes. A refusal does have an outcome, with its status
    // in it, so the two must not be confused by a caller that tests only for a value.
    QCOMPARE(outcome.has_value(), status >= 0);
    if (!outcome)
        return;
    QCOMPARE(int(outcome->status), status);
    QCOMPARE(outcome->keepAlive, keepAlive);
    QCOMPARE(QByteArray::fromStdString(outcome->target), target);
    QCOMPARE(outcome->version.has_value(), version >= 0);
    if (outcome->version)
        QCOMPARE(int(*outcome->version), version);
    // For the two pipelined requests the table's own number is used, 41; where it has -1, the size
    // of the whole input is expected.
    if (status == 0) // a refusal closes the connection, whatever it read
        QCOMPARE(qsizetype(outcome->consumed), consumed < 0 ? bytes.size() : qsizetype(consumed));
}

void tst_ServerParts::percentDecode_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("plain") << QByteArray("abc") << true << QByteArray("abc");
    QTest::newRow("plus is a blank") << QByteArray("a+b") << true << QByteArray("a b");
    QTest::newRow("encoded plus") << QByteArray("a%2Bb") << true << QByteArray("a+b");
    QTest::newRow("ampersand") << QByteArray("x%26y%3Dz") << true << QByteArray("x&y=z");
    QTest::newRow("lower-case hex") << QByteArray("%2f%2e") << true << QByteArray("/.");
    QTest::newRow("utf-8") << QByteArray("%C3%A9") << true << QByteArray("\xC3\xA9");
    // The escape %00 gives a real NUL byte and is no error. The expected text needs its length of
    // 3, or it would end after the "a".
    QTest::newRow("NUL") << QByteArray("a%00b") << true << QByteArray("a\0b", 3);
    QTest::newRow("bang stays") << QByteArray("Ulvane!") << true << QByteArray("Ulvane!");
    // An escape needs two hex digits after the percent sign. With one, none or a wrong one the
    // whole text is refused: "a%2" does not come back as "a" or with the escape left as it stands.
    QTest::newRow("truncated escape") << QByteArray("a%2") << false << QByteArray();
    QTest::newRow("lone percent") << QByteArray("%") << false << QByteArray();
    QTest::newRow("not hex") << QByteArray("%G1") << false << QByteArray();
}

void tst_ServerParts::percentDecode()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, decoded);
    const auto result = kelvo::PercentDecode(std::string_view(text.constData(), text.size()));
    QCOMPARE(result.has_value(), ok);
    // Compared by pointer and size, as a decoded value may hold a NUL at which a C string would
    // end.
    if (ok)
        QCOMPARE(QByteArray(result->data(), qsizetype(result->size())), decoded);
}

void tst_ServerParts::queryValue_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("wellFormed"); // false: the whole query is refused
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("duplicate");
    QTest::addColumn<QByteArray>("value");
    // Its parameters turn the literals into QByteArray. Streamed into a row directly, a literal
    // would be stored as a QString and not fit the column's type.
    const auto row = [](const char* tag, const QByteArray& query, const QByteArray& name,
                        bool wellFormed, bool found, bool duplicate, const QByteArray& value) {
        QTest::newRow(tag) << query << name << wellFormed << found << duplicate << value;
    };
    row("plain", "latitude=1.5&longitude=2", "longitude", true, true, false, "2");
    // The query is split at "&" and "=" first and decoded after. Decoding first would turn
    // s%26c%3Dt%25 into s&c=t% too early and cut the password at its ampersand.
    row("escaped value", "userid=3&password=s%26c%3Dt%25", "password", true, true, false, "s&c=t%");
    row("plus is a blank", "username=a+b", "username", true, true, false, "a b");
    row("encoded plus stays", "a=x%2By", "a", true, true, false, "x+y");
    row("escaped name", "pass%77ord=pw", "password", true, true, false, "pw");
    // Names are compared decoded: "a+b" and "a%20b" are both "a b", so this is one name given
    // twice. The first value, "1", is the one returned, with the duplicate flag set for the caller
    // to act on.
    row("blank in a name", "a+b=1&a%20b=2", "a b", true, true, true, "1");
    row("given twice", "feet=1&feet=2", "feet", true, true, true, "1");
    row("given twice, once escaped", "password=a&pass%77ord=b", "password", true, true, true, "a");
    row("missing", "feet=1&feets=2&fee=3", "groupid", true, false, false, "");
    row("longer and shorter names differ", "feets=2&fee=3", "feet", true, false, false, "");
    // A name without "=" is found with an empty value, the same as "feet=". That differs from a
    // missing name, which gives no value at all.
    row("no equals sign", "a=1&feet", "feet", true, true, false, "");
    row("empty value", "feet=", "feet", true, true, false, "");
    row("empty pieces", "&&feet=3&", "feet", true, true, false, "3");
    // The first "=" ends the name and later ones belong to the value: "b=%3D" decodes to "b==".
    row("equals sign in the value", "a=b=%3D", "a", true, true, false, "b==");
    // Only two things come of this query by its raw "&" and "=": the name "a" with the value
    // "x&b=2". The "b" inside the value must not be found as a name.
    row("escaped ampersand does not split", "a=x%26b=2", "b", true, false, false, "");
    row("NUL", "a=x%00y", "a", true, true, false, QByteArray("x\0y", 3));
    row("long decoded value", "t=" + QByteArray("%41").repeated(100), "t", true, true, false,
        QByteArray(100, 'A'));
    // From here on the name asked for is well formed, or the fault lies in another piece, and
    // still the query is refused as a whole. A caller cannot get "a" out of a query that is broken
    // further on.
    row("truncated escape", "a=1&b=%2", "a", false, false, false, "");
    row("lone percent", "a=%", "a", false, false, false, "");
    row("not hex", "a=%G1", "a", false, false, false, "");
    // The "=" cuts the escape short: "%4" is left in the name, and the digit it lacks is not
    // looked for in the value.
    row("escape cut by the equals sign", "a%4=1", "a", false, false, false, "");
    row("bad escape in a name", "a=1&%zz=2", "a", false, false, false, "");
    row("bad escape elsewhere", "a=1&system=Ulvane%", "a", false, false, false, "");
}

void tst_ServerParts::queryValue()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, name);
    QFETCH(bool, wellFormed);
    QFETCH(bool, found);
    QFETCH(bool, duplicate);
    QFETCH(QByteArray, value);
    const auto parsed = kelvo::Query::Parse(std::string_view(query.constData(), query.size()));
    QCOMPARE(parsed.has_value(), wellFormed);
    if (!parsed)
        return;
    // Starts as the opposite of what is expected, so the comparison below passes only if Value
    // wrote the flag. This holds for missing names too, where it must be set to false.
    bool twice = !duplicate;
    const auto text = parsed->Value(std::string_view(name.constData(), name.size()), &twice);
    QCOMPARE(text.has_value(), found);
    QCOMPARE(twice, duplicate);
    if (text)
        QCOMPARE(QByteArray(text->View().data(), qsizetype(text->View().size())), value);
}

void tst_ServerParts::xmlEscape_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("escaped");
    // Stands in for each byte that cannot be kept, not for each broken sequence: E2 82 without its
    // third byte gives two of them, and the three bytes of a surrogate give three.
    const QByteArray bad = "\xEF\xBF\xBD"; // U+FFFD
    QTest::newRow("plain") << QByteArray("Site 12, Main St.") << QByteArray("Site 12, Main St.");
    QTest::newRow("the five") << QByteArray("Tom & \"Jerry\" <b>'s")
                              << QByteArray("Tom &amp; &quot;Jerry&quot; &lt;b&gt;&apos;s");
    QTest::newRow("tab, newline, return kept")
        << QByteArray("a\tb\nc\rd") << QByteArray("a\tb\nc\rd");
    // The literal is cut in two because a hex escape takes every hex digit that follows: "\x01b"
    // would be the single byte 1B. The DEL byte, 7F, is replaced like the controls below a blank.
    QTest::newRow("controls") << QByteArray("a\x01") + "b\x1F\x7F" << ("a" + bad + "b" + bad + bad);
    QTest::newRow("NUL") << QByteArray("\0x", 2) << (bad + "x");
    QTest::newRow("utf-8 kept") << QByteArray("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97")
                                << QByteArray("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97");
    QTest::newRow("stray byte") << QByteArray("a\xFF") + "b" << ("a" + bad + "b");
    QTest::newRow("truncated sequence at the end") << QByteArray("a\xE2\x82") << ("a" + bad + bad);
    // The "&" that breaks off the sequence is not swallowed as part of it. It must still come out
    // as "&amp;", or bad bytes in front would let markup through unescaped.
    QTest::newRow("truncated sequence before an escape")
        << QByteArray("\xE2\x82&") << (bad + bad + "&amp;");
    // C0 AF is "/" written in two bytes where one is enough, which UTF-8 forbids; it must not be
    // decoded to the slash.
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << (bad + bad);
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << (bad + bad + bad);
    // These two are well-formed UTF-8, but XML 1.0 does not allow the characters, so a check of
    // the encoding alone would not do. Three bytes each, hence six replacements.
    QTest::newRow("U+FFFE and U+FFFF")
        << QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF") << (bad + bad + bad + bad + bad + bad);
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_ServerParts::xmlEscape()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, escaped);
    const std::string_view view(text.constData(), text.size());
    QCOMPARE(QByteArray::fromStdString(kelvo::XmlEscape(view)), escaped);
    // Appended in place, after what is there already.
    std::string out = "<t>";
    // The "<t>" must come out as it went in: escaping the whole string after appending, and not
    // just the new part, would turn it into "&lt;t&gt;".
    kelvo::AppendXmlEscaped(out, view);
    QCOMPARE(QByteArray::fromStdString(out), "<t>" + escaped);
}

void tst_ServerParts::redactTarget_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("logged");
    // The value goes as a whole, its escapes included, and the rest of the target stays byte for
    // byte, so the log still shows what was asked.
    QTest::newRow("logon") << QByteArray(
                                  "/a/logon?username=guest1&password=s%26cret&system=Ulvane!")
                           << QByteArray("/a/logon?username=guest1&password=***&system=Ulvane!");
    QTest::newRow("location request") << QByteArray("/a/FindNear?latitude=1&userid=3&password=pw")
                                      << QByteArray("/a/FindNear?latitude=1&userid=3&password=***");
    // The name is decoded to recognise it, %77 being "w", but logged as it was written. Comparing
    // the raw text would let the first password into the log.
    QTest::newRow("encoded name") << QByteArray("/a/x?pass%77ord=pw&password=pw2")
                                  << QByteArray("/a/x?pass%77ord=***&password=***");
    // Each occurrence is hidden, not just the first, though a lookup would return the first one's
    // value.
    QTest::newRow("given twice") << QByteArray("/a/x?password=a&password=b")
                                 << QByteArray("/a/x?password=***&password=***");
    QTest::newRow("no query") << QByteArray("/pictures/a.jpg") << QByteArray("/pictures/a.jpg");
    // Only the exact name counts; names that merely begin or end with "password" keep their
    // values.
    QTest::newRow("other names") << QByteArray("/a/x?passwords=1&mypassword=2")
                                 << QByteArray("/a/x?passwords=1&mypassword=2");
}

void tst_ServerParts::redactTarget()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(kelvo::RedactTarget(target.toStdString())), logged);
}

void tst_ServerParts::wireIdsDifferBetweenNeighbours()
{
    // 40,000 sites with big keys in a 20 x 20 mile square (about 100 per square mile), plus
    // some small keys that keep their own value: more sites than 16-bit ids.
    std::mt19937_64 random(7);
    // 0.29 degrees of latitude is about 20 miles. A degree of longitude is shorter at 45 degrees
    // north, so it takes 0.4 of them for nearly the same width.
    std::uniform_real_distribution<double> lat(45.0, 45.29), lon(-122.4, -122.0);
    std::vector<kelvo::Site> sites(40'000);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // The first hundred sites get the keys 1 to 100. The others start at 1,000,700 and go up
        // by 7, so no two keys are equal and none of these fits 16 bits.
        sites[i].key = i < 100 ? static_cast<std::int64_t>(i + 1)
                               : 1'000'000 + static_cast<std::int64_t>(i) * 7;
        sites[i].latitude = lat(random);
        sites[i].longitude = lon(random);
    }
    // Copied before any id is given, as AssignWireIds writes into the list it gets. A copy taken
    // after would already carry the ids and prove nothing.
    std::vector<kelvo::Site> again = sites;
    // The result counts the sites that had to share an id with one nearer than the given feet, so
    // 0 means that every repeat was placed farther away than that.
    QCOMPARE(kelvo::AssignWireIds(sites, 1000.0), std::size_t(0));
    QCOMPARE(kelvo::AssignWireIds(again, 1000.0), std::size_t(0));
    for (std::size_t i = 0; i < sites.size(); ++i) {
        QCOMPARE(sites[i].wireId, again[i].wireId); // the same list gives the same ids
        QVERIFY(sites[i].wireId >= 1 && sites[i].wireId <= 32767);
        if (i < 100)
            QCOMPARE(sites[i].wireId, int(sites[i].key));
    }
    // With 40,000 sites on at most 32,767 ids, at least 7,233 sites repeat an id, so there are
    // real pairs to measure. The distance is worked out afresh here and does not rest on the count
    // returned above.
    QVERIFY(kelvo::NearestSameWireIdFeet(sites) > 1000.0);
}

void tst_ServerParts::wireIdsWhereSitesCrowd_data()
{
    QTest::addColumn<int>("count");
    // Both squares are small enough that an id given twice is given twice nearby, which makes the
    // expected count plain arithmetic in the test.
    QTest::addColumn<double>("spreadDegrees"); // the side of the square they lie in
    // Fewer than the ids within a few hundred feet: every one its own.
    QTest::newRow("30,000 in a small town") << 30'000 << 0.005;
    // More than the ids at one point: each id held about ten times over, without the time it
    // took to compare every site with every earlier one.
    QTest::newRow("300,000 at one point") << 300'000 << 0.0;
}

void tst_ServerParts::wireIdsWhereSitesCrowd()
{
    QFETCH(int, count);
    QFETCH(double, spreadDegrees);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> offset(0.0, spreadDegrees);
    std::vector<kelvo::Site> sites(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // Keys start at 100,000, beyond the ids, so no site keeps its own key and all of them
        // compete for the ids.
        sites[i].key = 100'000 + static_cast<std::int64_t>(i);
        sites[i].latitude = 34.0 + offset(random);
        sites[i].longitude = -81.0 + offset(random);
    }
    // Every site beyond the number of ids must share: 30,000 sites give 30,000 - 30,000 = 0, and
    // 300,000 give 300,000 - 32,767 = 267,233.
    const std::size_t shared = kelvo::AssignWireIds(sites);
    const std::size_t ids = std::min(sites.size(), std::size_t(kelvo::MaxWireId));
    QCOMPARE(shared, sites.size() - ids);
    QSet<int> seen;
    for (const kelvo::Site& site : sites) {
        QVERIFY(site.wireId >= 1 && site.wireId <= kelvo::MaxWireId);
        seen.insert(site.wireId);
    }
    // No id may lie idle while others are shared: 30,000 different ones in the first row, and all
    // 32,767 in the second.
    QCOMPARE(std::size_t(seen.size()), ids);
}

void tst_ServerParts::wireIdsSharedOnlyWhenEveryIdIsTaken_data()
{
    // Sites with keys 1..small keep them; `big` more with keys above 32767 need an id given.
    // All lie at random in a square of the given side, most of them miles apart.
    QTest::addColumn<int>("small");
    // The rows step over the limit of 32,767 ids: 32,000 + 767 uses them up exactly, 32,767 + 1 is
    // one too many, and 33,000 sites in one town are 233 too many. Over 40 degrees the one extra
    // site can share with a far one, so its crowded count stays 0.
    QTest::addColumn<int>("big");
    QTest::addColumn<double>("spreadDegrees");
    QTest::addColumn<int>("crowded"); // sites that must share an id with one within 2 miles
    QTest::newRow("one big key far from the small ones") << 14 << 1 << 20.0 << 0;
    QTest::newRow("big keys far from the small ones") << 20'000 << 10'000 << 40.0 << 0;
    QTest::newRow("big keys take every id left") << 32'000 << 767 << 40.0 << 0;
    QTest::newRow("one site more than the ids") << 32'767 << 1 << 40.0 << 0;
    QTest::newRow("more sites than ids, over a state") << 10'000 << 40'000 << 5.0 << 0;
    QTest::newRow("more sites than ids, in one town") << 0 << 33'000 << 0.01 << 233;
}

void tst_ServerParts::wireIdsSharedOnlyWhenEveryIdIsTaken()
{
    QFETCH(int, small);
    QFETCH(int, big);
    QFETCH(double, spreadDegrees);
    QFETCH(int, crowded);
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> offset(0.0, spreadDegrees);
    std::vector<kelvo::Site> sites;
    for (int i = 0; i < small + big; ++i) {
        kelvo::Site site;
        // Small sites get 1, 2, 3 and so on; the others 900,000 plus three times their index. All
        // keys differ, and the second kind lies above every id.
        site.key = i < small ? i + 1 : 900'000 + static_cast<std::int64_t>(i) * 3;
        site.latitude = 25.0 + offset(random);
        site.longitude = -120.0 + offset(random);
        sites.push_back(site);
    }
    // Mixes small and big keys, so a big key's site often comes before the small key whose id it
    // must leave alone. An assignment that gave ids in list order without first setting the small
    // ones aside would fail below.
    std::shuffle(sites.begin(), sites.end(), random); // the file's order plays no part
    QCOMPARE(kelvo::AssignWireIds(sites), std::size_t(crowded));

    QSet<int> ids;
    for (const kelvo::Site& site : sites) {
        QVERIFY(site.wireId >= 1 && site.wireId <= kelvo::MaxWireId);
        if (site.key <= kelvo::MaxWireId)
            QCOMPARE(site.wireId, int(site.key));
        ids.insert(site.wireId);
    }
    // Every id is given once before any is given twice.
    const int total = small + big;
    QCOMPARE(ids.size(), std::min(total, kelvo::MaxWireId));
    // Counts all holders of a shared id, the first one too. The fewest come about when every extra
    // site piles onto one id: 32,768 sites are 1 too many, and at least 1 + 1 = 2 share; 50,000
    // are 17,233 too many, and at least 17,234 share.
    const std::size_t sharing = kelvo::SitesSharingWireIds(sites);
    if (total <= kelvo::MaxWireId)
        QCOMPARE(sharing, std::size_t(0));
    else
        QVERIFY(sharing >= std::size_t(total - kelvo::MaxWireId + 1));
    // In the rows where no two sites share an id there is no pair to measure, and the function
    // must still give a distance at least this large. The factor lets a measured distance fall
    // short by a thousandth.
    if (crowded == 0)
        QVERIFY(kelvo::NearestSameWireIdFeet(sites) >= kelvo::WireIdUniqueFeet * 0.999);
}

void tst_ServerParts::accountsWhenEveryIdIsTaken()
{
    std::int64_t now = 5000;
    kelvo::AccountPolicy policy;
    // The clock refers to the local variable, so adding to it moves the accounts' time at once.
    // The variable must outlive the accounts, which its place above them sees to.
    policy.clock = [&now] { return now; };
    int saved = 0;
    kelvo::LocalAccounts accounts(policy, [&saved](const kelvo::AccountRecord&) {
        ++saved;
        return kelvo::Result<void>();
    });
    std::optional<kelvo::IssuedAccount> first;
    for (int i = 0; i < kelvo::Accounts::MaxUserId; ++i) {
        auto issued = accounts.Issue();
        // Two questions in one: whether the call worked at all, and whether it gave an account. A
        // failed save fails the first, and a refusal for want of an id fails only the second.
        QVERIFY(issued && issued->account);
        QCOMPARE(issued->account->id, i + 1);
        if (!first)
            first = issued->account;
    }
    const auto refused = accounts.Issue();
    QVERIFY(refused &&
            !refused->account); // every id held: refused, not wrapped onto a live account
    // One save for each account issued and none for the refused one, which left no record behind.
    QCOMPARE(saved, kelvo::Accounts::MaxUserId);

    // Must come before the clock moves: this logon is what lets account 1 outlast the pending time
    // below, when the accounts that were issued and left alone expire.
    QCOMPARE(*accounts.Logon(first->name, first->password), std::optional<int>(1));
    QCOMPARE(*accounts.Check(1, first->password), true);
    QCOMPARE(*accounts.Check(1, first->password + "x"), false);
    QCOMPARE(*accounts.Check(2, first->password), false);

    // Issued but never logged on: free again after the pending time; logged on: kept.
    now += policy.pendingSeconds + 1;
    const auto reused = accounts.Issue();
    QVERIFY(reused && reused->account);
    // Id 1 is logged on and stays held, so the lowest id come free is 2.
    QCOMPARE(reused->account->id, 2);
    QCOMPARE(*accounts.Check(1, first->password), true);
    // A client logs on once per run: however long it stays idle, its account is kept while
    // other ids are free.
    now += 10 * policy.idleSeconds;
    QCOMPARE(*accounts.Check(1, first->password), true);
    QCOMPARE(*accounts.Logon(first->name, first->password), std::optional<int>(1));
}

void tst_ServerParts::idlestAccountGivesWayOnlyWhenEveryIdIsHeld()
{
    const std::int64_t start = 5000;
    std::int64_t now = start;
    kelvo::AccountPolicy policy;
    policy.clock = [&now] { return now; };
    kelvo::LocalAccounts accounts(policy, {});
    std::vector<kelvo::IssuedAccount> guests;
    // Ids go out from 1 upwards, so the account with id n lands at index n - 1: guests[6] is id 7,
    // and guests[7] is id 8.
    for (int i = 0; i < kelvo::Accounts::MaxUserId; ++i) {
        auto issued = accounts.Issue();
        QVERIFY(issued && issued->account);
        QVERIFY(*accounts.Logon(issued->account->name, issued->account->password));
        guests.push_back(*issued->account);
    }
    // Every account but guest7 in use a little later.
    now += 100;
    // A passed check counts as use. After this loop id 7 was last used at 5000 and all the others
    // at 5100, which makes it the idlest by 100 seconds.
    for (const kelvo::IssuedAccount& guest : guests)
        if (guest.id != 7)
            QVERIFY(*accounts.Check(guest.id, guest.password));

    // Set from the start and not added to, so that id 7 has been idle exactly one second less than
    // the limit. Having every id held is not reason enough to take one from an account still in
    // its time.
    now = start + policy.idleSeconds - 1;
    const auto refused = accounts.Issue();
    QVERIFY(refused && !refused->account); // none idle long enough: refused

    now = start + policy.idleSeconds;
    const auto reclaimed = accounts.Issue();
    QVERIFY(reclaimed && reclaimed->account);
    QCOMPARE(reclaimed->account->id, 7); // the idlest, idle just long enough
    // The id now belongs to someone else, so the former holder's password must fail at once, while
    // the neighbour with id 8 goes on undisturbed.
    QVERIFY(!*accounts.Check(7, guests[6].password));
    QVERIFY(*accounts.Logon(reclaimed->account->name, reclaimed->account->password));
    QVERIFY(*accounts.Check(8, guests[7].password));
}

void tst_ServerParts::unsavedAccountIsNotIssued()
{
    bool diskFull = true;
    std::vector<int> saved;
    // The callback reads the flag anew at every save, so the test can make the disk fail and
    // recover between calls. A failing save returns before it notes the id.
    kelvo::LocalAccounts accounts({}, [&](const kelvo::AccountRecord& record) {
        if (diskFull)
            return kelvo::Result<void>(kelvo::Fail("disk full"));
        saved.push_back(record.id);
        return kelvo::Result<void>();
    });
    const auto failed = accounts.Issue();
    // A failed save is an error with the callback's own text, not a refusal: the client is given
    // no account that a restart would not know.
    QVERIFY(!failed);
    QCOMPARE(failed.Error(), std::string("disk full"));
    diskFull = false;
    const auto issued = accounts.Issue();
    QVERIFY(issued && issued->account);
    QCOMPARE(issued->account->id, 1); // the id the failed issue would have had is free
    diskFull = true;
    // A logon is saved too, and fails with the save. Had it been kept in memory alone, the check
    // on the next line would pass.
    QVERIFY(!accounts.Logon(issued->account->name, issued->account->password));
    QVERIFY(!*accounts.Check(1, issued->account->password)); // not logged on, as the save failed
    diskFull = false;
    QCOMPARE(*accounts.Logon(issued->account->name, issued->account->password),
             std::optional<int>(1));
    // The two saves that worked, the issue and the last logon, both for id 1. The failed issue and
    // the failed logon add nothing.
    QCOMPARE(saved, (std::vector<int>{1, 1}));
}

// A check once passed is remembered, for the next ones to pass faster: only the account's own
// password ever passes, before or after, and not once its id went to another account.
void tst_ServerParts::checkedPasswordOnlyPasses()
{
    std::int64_t now = 1000;
    kelvo::AccountPolicy policy;
    policy.clock = [&now] { return now; };
    policy.pendingSeconds = 10;
    kelvo::LocalAccounts accounts(policy, {});
    const auto first = accounts.Issue();
    QVERIFY(first && first->account);
    const kelvo::IssuedAccount guest = *first->account;
    QVERIFY(*accounts.Logon(guest.name, guest.password));
    std::string other = guest.password;
    // Same length and the same but for the last character, the nearest miss there is. A comparison
    // that stopped early or looked only at the length would let it pass.
    other.back() = other.back() == 'A' ? 'B' : 'A';
    // The first round meets the account before a check has passed, the later ones after. The wrong
    // passwords in between must neither pass nor push out the remembered right one, which the next
    // round's first check would show.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(*accounts.Check(guest.id, guest.password));
        QVERIFY(!*accounts.Check(guest.id, other));
        QVERIFY(!*accounts.Check(guest.id, guest.password + "x"));
        QVERIFY(!*accounts.Check(guest.id, guest.password.substr(1)));
        QVERIFY(!*accounts.Check(guest.id, ""));
        // What a query's "password" without "=" gives: a view of nothing, with no bytes behind.
        QVERIFY(!*accounts.Check(guest.id, std::string_view{}));
        QVERIFY(!*accounts.Check(guest.id, std::string(200, 'A')));
    }

    // Every other id issued and left to expire unused; then the guest's too, once idle its time.
    for (int i = 1; i < kelvo::Accounts::MaxUserId; ++i)
        QVERIFY(accounts.Issue()->account);
    // Past both limits: the other accounts, not logged on, have expired, and the guest's has been
    // idle long enough to be taken.
    now += policy.idleSeconds + policy.pendingSeconds + 1;
    kelvo::IssuedAccount next;
    // The guest's id comes last, since an idle account gives way only when no other id is free.
    // The clock stands still meanwhile, so the accounts issued in this loop do not expire and the
    // loop reaches the id.
    do {
        const auto issued = accounts.Issue();
        QVERIFY(issued && issued->account);
        next = *issued->account;
    } while (next.id != guest.id);
    QVERIFY(*accounts.Logon(next.name, next.password));
    // Asked twice on purpose: here before the new password has been checked, when something
    // remembered of the old one might still answer, and once more after the new one has passed.
    QVERIFY(!*accounts.Check(guest.id, guest.password));
    QVERIFY(*accounts.Check(next.id, next.password));
    QVERIFY(!*accounts.Check(guest.id, guest.password));
}

void tst_ServerParts::clientAddress_data()
{
    // The header is read from its end, the part added by the nearest proxy. Entries that are
    // listed proxies are passed over, and the first other address is the client.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("forwardedFor");
    QTest::addColumn<QString>("client");
    // Trusted: 10.0.0.1 and ::1.
    QTest::newRow("no proxy") << "192.0.2.7"
                              << ""
                              << "192.0.2.7";
    QTest::newRow("untrusted peer: its header ignored") << "192.0.2.7"
                                                        << "198.51.100.1"
                                                        << "192.0.2.7";
    QTest::newRow("through a trusted proxy") << "10.0.0.1"
                                             << "198.51.100.1"
                                             << "198.51.100.1";
    QTest::newRow("the client's own entries before it ignored") << "10.0.0.1"
                                                                << "6.6.6.6, 198.51.100.1"
                                                                << "198.51.100.1";
    // From the right, ::1 is a listed proxy and is passed over, and the next entry is the client.
    // Blanks around an entry do not count.
    QTest::newRow("two trusted proxies") << "10.0.0.1"
                                         << " 198.51.100.1 ,::1"
                                         << "198.51.100.1";
    QTest::newRow("mapped IPv4") << "10.0.0.1"
                                 << "::ffff:198.51.100.1"
                                 << "198.51.100.1";
    // An entry that cannot be read ends the search, and the result falls back to the peer. Going
    // on to the entry before it would take an address that no listed proxy vouched for.
    QTest::newRow("not an address: the proxy itself") << "10.0.0.1"
                                                      << "198.51.100.1, unknown"
                                                      << "10.0.0.1";
    QTest::newRow("trusted proxy without a header") << "10.0.0.1"
                                                    << ""
                                                    << "10.0.0.1";
    QTest::newRow("an entry with a port") << "10.0.0.1"
                                          << "10.0.4.7:5555"
                                          << "10.0.4.7";
    // The port and the brackets come off before the entry is compared with the list: "[::1]:80"
    // has to match ::1, or the proxy would be taken for the client.
    QTest::newRow("an IPv6 entry with a port, behind two proxies") << "10.0.0.1"
                                                                   << "[2001:db8::1]:443, [::1]:80"
                                                                   << "2001:db8::1";
    QTest::newRow("a port that is not one: the proxy itself") << "10.0.0.1"
                                                              << "10.0.4.7:http"
                                                              << "10.0.0.1";
}

// One X-Forwarded-For entry as proxies write it: with or without a port, IPv6 in brackets.
void tst_ServerParts::forwardedAddress_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("address"); // empty: none
    QTest::newRow("IPv4") << " 10.0.4.7 "
                          << "10.0.4.7";
    QTest::newRow("IPv4 and port") << "10.0.4.7:5555"
                                   << "10.0.4.7";
    // Addresses come back in one spelling, here in lower case, so that two ways of writing one
    // address are not counted as two.
    QTest::newRow("IPv6") << "2001:DB8::1"
                          << "2001:db8::1";
    QTest::newRow("IPv6 in brackets") << "[2001:db8::1]"
                                      << "2001:db8::1";
    QTest::newRow("IPv6 in brackets and port") << "[2001:db8::1]:443"
                                               << "2001:db8::1";
    QTest::newRow("mapped IPv4 in brackets and port") << "[::ffff:10.0.4.7]:80"
                                                      << "10.0.4.7";
    // Without brackets nothing tells a port from a last group of the address, so "443" is read as
    // part of it. No port may be guessed here.
    QTest::newRow("IPv6 with a port but no brackets: another address") << "2001:db8::1:443"
                                                                       << "2001:db8::1:443";
    QTest::newRow("empty port") << "10.0.4.7:"
                                << "";
    // A port has at most five digits, as 65535 is the highest; with six the whole entry is refused
    // and not just its port dropped.
    QTest::newRow("port too long") << "10.0.4.7:123456"
                                   << "";
    QTest::newRow("port not a number") << "[2001:db8::1]:https"
                                       << "";
    // Brackets are for IPv6 alone; around an IPv4 address they make the entry unreadable.
    QTest::newRow("IPv4 in brackets") << "[10.0.4.7]:80"
                                      << "";
    QTest::newRow("bracket not closed") << "[2001:db8::1:443"
                                        << "";
    QTest::newRow("text after the bracket") << "[2001:db8::1]x"
                                            << "";
    QTest::newRow("a name") << "unknown"
                            << "";
    QTest::newRow("an obfuscated name with a port") << "_hidden:80"
                                                    << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_ServerParts::forwardedAddress()
{
    QFETCH(QString, entry);
    QFETCH(QString, address);
    const auto read = kelvo::ForwardedAddress(entry.toStdString());
    QCOMPARE(read ? QString::fromStdString(*read) : QString(), address);
}

void tst_ServerParts::guestHolder_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("holder");
    QTest::newRow("IPv4: itself") << "192.0.2.7"
                                  << "192.0.2.7";
    // The first four groups are kept and the other half dropped. One subscriber commonly has a
    // whole /64 to pick addresses from, so counting single addresses would give each new one a
    // fresh allowance.
    QTest::newRow("IPv6: its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                                   << "2001:db8:1:2::/64";
    QTest::newRow("another of the same /64") << "2001:db8:1:2::9"
                                             << "2001:db8:1:2::/64";
    QTest::newRow("the next /64") << "2001:db8:1:3::9"
                                  << "2001:db8:1:3::/64";
    QTest::newRow("loopback") << "::1"
                              << "::/64";
}

void tst_ServerParts::guestHolder()
{
    QFETCH(QString, address);
    QFETCH(QString, holder);
    QCOMPARE(QString::fromStdString(kelvo::GuestHolder(address.toStdString())), holder);
    QCOMPARE(kelvo::RateLimitLabel(holder.toStdString()),
             std::string_view(holder.contains(u':') ? "net64" : "address"));
}

void tst_ServerParts::clientAddress()
{
    QFETCH(QString, peer);
    QFETCH(QString, forwardedFor);
    QFETCH(QString, client);
    const std::vector<std::string> trusted{"10.0.0.1", "::1"};
    QCOMPARE(QString::fromStdString(
                 kelvo::ClientAddress(peer.toStdString(), forwardedFor.toStdString(), trusted)),
             client);
}

void tst_ServerParts::guestRateLimit()
{
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Three a minute and three at once, on a clock the test moves by hand, so the waits below cost
    // no time.
    kelvo::GuestRateLimit limit(3, 3, [&now] { return now; });
    for (int i = 0; i < 3; ++i)
        QVERIFY(limit.Take("192.0.2.7"));
    QVERIFY(!limit.Take("192.0.2.7")); // the burst used up
    QVERIFY(limit.Take("192.0.2.8"));  // another address has its own
    now += std::chrono::seconds(20);   // 3 a minute: one more
    // 20 seconds at 3 a minute give back 20 / 60 * 3 = 1, so the first take passes and the next is
    // refused.
    QVERIFY(limit.Take("192.0.2.7"));
    QVERIFY(!limit.Take("192.0.2.7"));
    now += std::chrono::hours(1); // full again, never more than the burst
    // An hour at this rate would come to 180, but what is saved up stops at the burst of 3, and
    // the fourth take fails.
    for (int i = 0; i < 3; ++i)
        QVERIFY(limit.Take("192.0.2.7"));
    QVERIFY(!limit.Take("192.0.2.7"));
}

// A holder may hold so many accounts at once: those issued and not yet expired, and those
// logged on and used within the idle time; what expires, or idles, no longer counts.
void tst_ServerParts::heldAccountsPerHolder()
{
    std::int64_t now = 10'000;
    kelvo::AccountPolicy policy;
    policy.clock = [&now] { return now; };
    policy.limits.heldPerHolder = 2;
    kelvo::LocalAccounts accounts(policy, {});
    const std::string holder = "2001:db8:1:2::/64";
    std::vector<kelvo::IssuedAccount> held;
    for (int i = 0; i < 2; ++i) {
        const auto issued = accounts.Issue(holder);
        QVERIFY(issued && issued->account);
        held.push_back(*issued->account);
    }
    const auto refused = accounts.Issue(holder);
    QVERIFY(refused && !refused->account);
    QCOMPARE(refused->refused, kelvo::GuestRefusal::Held);
    QVERIFY(accounts.Issue("192.0.2.7")->account); // another holder has its own
    QVERIFY(accounts.Issue()->account);            // and nobody's counts for none

    // Logged on: held while in use, however long after the pending time.
    QVERIFY(*accounts.Logon(held[0].name, held[0].password));
    now += policy.pendingSeconds + 1;
    const auto one = accounts.Issue(holder); // the one never logged on expired
    QVERIFY(one && one->account);
    QCOMPARE(accounts.Issue(holder)->refused, kelvo::GuestRefusal::Held);
    now += policy.idleSeconds - 10;
    // The account still answers after so long, as other ids are free, and the check makes it count
    // as used again. Without it the holder would have two places at the next step and not one.
    QVERIFY(*accounts.Check(held[0].id, held[0].password));
    now += policy.pendingSeconds + 1; // the second expired, the first used: still held
    QVERIFY(accounts.Issue(holder)->account);
    QCOMPARE(accounts.Issue(holder)->refused, kelvo::GuestRefusal::Held);
    // By now the account issued a moment ago has expired as well, so both places are free and
    // exactly two more issues pass.
    now += policy.idleSeconds; // the first idle the idle time: no longer counted
    QVERIFY(accounts.Issue(holder)->account);
    QVERIFY(accounts.Issue(holder)->account);
    QCOMPARE(accounts.Issue(holder)->refused, kelvo::GuestRefusal::Held);
}

// The whole service's bucket: so many at once, then its rate, whatever the holder; an
// account that cannot be saved takes nothing from it.
void tst_ServerParts::newAccountsForTheWholeService()
{
    std::int64_t now = 10'000;
    kelvo::AccountPolicy policy;
    policy.clock = [&now] { return now; };
    // One account every ten seconds, with at most three saved up.
    policy.limits.totalPerMinute = 6;
    policy.limits.totalBurst = 3;
    bool diskFull = false;
    kelvo::LocalAccounts accounts(policy, [&diskFull](const kelvo::AccountRecord&) {
        return diskFull ? kelvo::Result<void>(kelvo::Fail("disk full")) : kelvo::Result<void>();
    });
    // A different holder each time, so a limit per holder cannot be what refuses the fourth.
    for (int i = 0; i < 3; ++i)
        QVERIFY(accounts.Issue("192.0.2." + std::to_string(i))->account);
    const auto refused = accounts.Issue("192.0.2.9");
    QVERIFY(refused && !refused->account);
    QCOMPARE(refused->refused, kelvo::GuestRefusal::Total);
    now += 10; // 6 a minute: one more
    diskFull = true;
    // Fails for the disk and must give back what it took: the ten seconds earned a single account,
    // and the next call gets it only if this one cost nothing. The call after that finds the
    // bucket empty.
    QVERIFY(!accounts.Issue("192.0.2.9"));
    diskFull = false;
    QVERIFY(accounts.Issue("192.0.2.9")->account);
    QCOMPARE(accounts.Issue("192.0.2.9")->refused, kelvo::GuestRefusal::Total);
    now += 3600; // full again, never beyond the burst
    // An hour would earn 360, but three is the most it holds. Accounts issued without a holder
    // draw on the same bucket.
    for (int i = 0; i < 3; ++i)
        QVERIFY(accounts.Issue()->account);
    QCOMPARE(accounts.Issue()->refused, kelvo::GuestRefusal::Total);
}

void tst_ServerParts::imageRoomNotToBeHadIsAFailure_data()
{
    QTest::addColumn<quint64>("size");
    QTest::newRow("beyond the address space") << (quint64(1) << 60);
    QTest::newRow("the largest size") << quint64(std::numeric_limits<std::size_t>::max());
    // So near the top, a size rounded up or added to wraps round: 4,097 bytes more would make it
    // 0. A request that wrapped would be granted as a small one and then written far past its end.
    QTest::newRow("just under the largest")
        << quint64(std::numeric_limits<std::size_t>::max() - 4096);
}

// A list's image larger than the room the process can have is a failure that says so, as a
// reload under a memory limit meets it, not an exception.
void tst_ServerParts::imageRoomNotToBeHadIsAFailure()
{
    QFETCH(quint64, size);
    const auto room = kelvo::ImageBytes::Allocate(static_cast<std::size_t>(size));
    QVERIFY(!room);
    // The message begins with the size as asked, so it must not name one already rounded or cut
    // down.
    QVERIFY2(room.Error().starts_with("no room for " + std::to_string(size) + " bytes"),
             room.Error().c_str());
    // Room that can be had, small (the allocator's) and large (mapped), is all there.
    for (const std::size_t fits : {std::size_t(100), std::size_t(5) << 20}) {
        // 100 bytes and 5 MiB, one for each way of getting room.
        auto bytes = kelvo::ImageBytes::Allocate(fits);
        QVERIFY2(bytes, bytes.Error().c_str());
        QCOMPARE(bytes->Size(), fits);
        bytes->Data()[0] = 'a';
        // Writing the first and the last byte shows that the whole length can be used, not just
        // that the size is reported right.
        bytes->Data()[fits - 1] = 'z';
    }
}

void tst_ServerParts::readSharesGivesEachShareOnceAndItsFailure_data()
{
    QTest::addColumn<int>("shares");
    // The first share and the later ones are tried apart, and each kind both gives a failure back
    // and throws. A throw that left a thread's function would end the process, so it has to be
    // caught on that thread.
    QTest::addColumn<int>("failing"); // the share that fails; -1: none
    QTest::addColumn<bool>("throws"); // it throws instead of giving a failure back
    QTest::newRow("one share") << 1 << -1 << false;
    QTest::newRow("four shares") << 4 << -1 << false;
    QTest::newRow("the first fails") << 4 << 0 << false;
    QTest::newRow("one on a thread fails") << 4 << 2 << false;
    QTest::newRow("one on a thread throws") << 4 << 3 << true;
    QTest::newRow("the first throws") << 3 << 0 << true;
}

// Each share of an image read exactly once, whatever another does; what one throws, on its
// thread or this one, is its failure and ends no thread.
void tst_ServerParts::readSharesGivesEachShareOnceAndItsFailure()
{
    QFETCH(int, shares);
    QFETCH(int, failing);
    QFETCH(bool, throws);
    // Atomic because shares are counted from several threads. The vector gets its full size here,
    // since atomics cannot be moved when a vector grows.
    std::vector<std::atomic<int>> reads(static_cast<std::size_t>(shares));
    // The function given refers to the test's locals, so every thread must have ended when
    // ReadShares returns; the plain look at the counts below depends on it too.
    const auto read = kelvo::ReadShares(
        static_cast<std::size_t>(shares),
        [&](std::size_t share, std::size_t of) -> kelvo::Result<void> {
            // Counted before the share can fail, so a failing share counts as read like the
            // others.
            reads[share].fetch_add(1);
            if (of != static_cast<std::size_t>(shares))
                return kelvo::Fail("told the wrong number of shares");
            if (static_cast<int>(share) != failing)
                return {};
            if (throws)
                throw std::runtime_error("share " + std::to_string(share) + " threw");
            return kelvo::Fail("share " + std::to_string(share) + " failed");
        });
    // Holds in the failing rows too: a failure neither stops the other shares nor has its own
    // tried again.
    for (const auto& count : reads)
        QCOMPARE(count.load(), 1);
    if (failing < 0) {
        QVERIFY2(read, read.Error().c_str());
        return;
    }
    QVERIFY(!read);
    // Only the end of the text is compared, so words may stand in front of the failure's own, but
    // a thrown exception's message must come through unchanged.
    QVERIFY2(read.Error().ends_with("share " + std::to_string(failing) +
                                    (throws ? " threw" : " failed")),
             read.Error().c_str());
}

void tst_ServerParts::readiness_data()
{
    QTest::addColumn<bool>("needsDatabase");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<int>("answeredSecondsAgo"); // -1: never
    QTest::addColumn<bool>("failedSince");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("databaseUp");

    // The two results are separate: the database is up, yet the service is not ready until its
    // list is loaded.
    QTest::newRow("before the list is loaded")
        << false << false << 0 << false << false << false << true;
    QTest::newRow("loaded, own accounts") << false << true << 0 << false << false << true << true;
    QTest::newRow("loaded, shared accounts, database answering")
        << true << true << 1 << false << false << true << true;
    QTest::newRow("while stopping") << true << true << 0 << false << true << false << true;
    // One second past the limit the database counts as down with no failure reported. In the next
    // row the same silence leaves the service ready, as it keeps its own accounts and does not
    // need the database.
    QTest::newRow("database silent past the limit")
        << true << true << int(kelvo::Readiness::DatabaseSilence.count()) + 1 << false << false
        << false << false;
    QTest::newRow("database silent, own accounts: still ready")
        << false << true << int(kelvo::Readiness::DatabaseSilence.count()) + 1 << false << false
        << true << false;
    QTest::newRow("database failed since its last answer")
        << true << true << 0 << true << false << false << false;
    QTest::newRow("database never answered")
        << true << true << -1 << false << false << false << false;
}

void tst_ServerParts::readiness()
{
    QFETCH(bool, needsDatabase);
    QFETCH(bool, loaded);
    QFETCH(int, answeredSecondsAgo);
    QFETCH(bool, failedSince);
    QFETCH(bool, stopping);
    QFETCH(bool, ready);
    QFETCH(bool, databaseUp);

    kelvo::Readiness r(needsDatabase);
    // Taken once and handed to every call, so the ages in the table are exact however slowly the
    // test runs.
    const auto now = std::chrono::steady_clock::now();
    if (loaded)
        r.ListLoaded();
    if (answeredSecondsAgo >= 0)
        r.DatabaseAnswered(now - std::chrono::seconds(answeredSecondsAgo));
    // Must follow the answer above: the later of the two decides, and the other way round the
    // answer would mend the failure.
    if (failedSince)
        r.DatabaseFailed("connection refused");
    if (stopping)
        r.Stopping();
    QCOMPARE(r.Ready(now), ready);
    QCOMPARE(r.DatabaseUp(now), databaseUp);
    // A reason is given exactly when the database is down, in the case of mere silence too, where
    // no failure supplied the words.
    QCOMPARE(r.DatabaseDownReason(now).empty(), databaseUp);
    if (failedSince)
        QCOMPARE(r.DatabaseDownReason(now), std::string("connection refused"));

    // The database answering again mends a failure, never a stop.
    r.DatabaseAnswered(now);
    QVERIFY(r.DatabaseUp(now));
    // With a fresh answer the need for a database no longer matters, and the list and the stop
    // alone decide. A service that is stopping must not be reported ready again.
    QCOMPARE(r.Ready(now), loaded && !stopping);
}

void tst_ServerParts::logLineFormat_data()
{
    using kelvo::LogLevel;
    using Style = kelvo::Logger::Style;
    QTest::addColumn<int>("style");
    QTest::addColumn<int>("level");
    QTest::addColumn<qint64>("epochMs");
    QTest::addColumn<QByteArray>("line");
    // The moment is the first of March at noon in UTC, the day after a leap day. The zone of the
    // machine running the test must not shift it.
    QTest::newRow("time, UTC, milliseconds")
        << int(Style::Timestamped) << int(LogLevel::Warning) << qint64(1709294400123)
        << QByteArray("2024-03-01T12:00:00.123Z kelvo-service: x\n");
    // A whole second still shows its three digits, ".000", so lines keep one width. It is the last
    // second of 1999, where a slip would change every field of the date.
    QTest::newRow("time, whole second")
        << int(Style::Timestamped) << int(LogLevel::Info) << qint64(946684799000)
        << QByteArray("1999-12-31T23:59:59.000Z kelvo-service: x\n");
    // Journal lines carry no time, as the journal stamps them itself. The number in front is the
    // syslog priority, 6 for info, 4 for warning and 3 for error, so the time in these rows has no
    // effect.
    QTest::newRow("journal, info") << int(Style::Journal) << int(LogLevel::Info)
                                   << qint64(1709294400123) << QByteArray("<6>kelvo-service: x\n");
    QTest::newRow("journal, warning") << int(Style::Journal) << int(LogLevel::Warning) << qint64(0)
                                      << QByteArray("<4>kelvo-service: x\n");
    QTest::newRow("journal, error") << int(Style::Journal) << int(LogLevel::Error) << qint64(0)
                                    << QByteArray("<3>kelvo-service: x\n");
}

void tst_ServerParts::logLineFormat()
{
    QFETCH(int, style);
    QFETCH(int, level);
    QFETCH(qint64, epochMs);
    QFETCH(QByteArray, line);
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(epochMs)};
    // Format is given the moment and returns the text, with no output of its own. It adds the
    // newline at the end, which the message passed here lacks.
    const std::string formatted =
        kelvo::Logger::Format(static_cast<kelvo::Logger::Style>(style),
                              static_cast<kelvo::LogLevel>(level), at, "kelvo-service: x");
    QCOMPARE(QByteArray::fromStdString(formatted), line);
}

QTEST_GUILESS_MAIN(tst_ServerParts)
#include "tst_serverparts.moc"
