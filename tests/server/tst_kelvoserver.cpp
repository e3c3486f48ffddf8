// kelvo-service over real loopback HTTP: each method with good, missing and bad parameters,
// credentials, distances at the edge of the radius, the poles and the 180th meridian, the
// pictures folder, and the limits that keep slow or oversized clients from holding others up.

#include "Geo.h"
#include "HttpProbe.h"
#include "ServerFixture.h"
#include "SiteImport.h"

#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <pugixml.hpp>

using kelvo::Site;

namespace {

constexpr double QLat = 10.0;
constexpr double QLon = 20.0;
const QByteArray Api = "/KelvoLocationService/location.asmx/";

Site MakeSite(std::int64_t key, std::int64_t group, double lat, double lon, const char* title,
              const char* image = "", const char* devKeys = "")
{
    Site s;
    s.key = key;
    s.wireId = key >= 1 && key <= 32767 ? static_cast<int>(key) : 1;
    s.groupId = group;
    s.latitude = lat;
    s.longitude = lon;
    s.title = title;
    s.description = std::string("About ") + title;
    s.imageName = image;
    s.devKeys = devKeys;
    return s;
}

Site AtFeet(std::int64_t key, double bearing, double feet, const char* title)
{
    double lat = 0, lon = 0;
    kelvo::Destination(QLat, QLon, bearing, feet, lat, lon);
    return MakeSite(key, 2, lat, lon, title, "", "Kind");
}

struct Parsed
{
    int returnCode = -1;
    QStringList titles;
    QStringList distances;
    pugi::xml_document doc;
};

bool ParseEnvelope(const QByteArray& body, Parsed& out)
{
    if (!out.doc.load_buffer(body.constData(), body.size()))
        return false;
    const auto rc = out.doc.select_node("kelvo/@returncode");
    if (!rc)
        return false;
    out.returnCode = rc.attribute().as_int(-1);
    for (const auto& n : out.doc.select_nodes("kelvo/locations/location")) {
        out.titles << QString::fromUtf8(n.node().child("title").text().get());
        out.distances << QString::fromUtf8(n.node().child("distance").text().get());
    }
    return true;
}

} // namespace

class tst_KelvoServer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answers_data();
    void answers();
    void passwordWithAmpersandTravelsEncoded();
    void plusInAQueryIsABlank();
    void bigKeysGetSixteenBitIds();
    void bigGroupIsStreamedChunked();
    void accountsSurviveARestart();
    void limits_data();
    void limits();
    void keepAliveServesSeveralRequests();
    void slowClientDoesNotHoldUpOthers();

private:
    QByteArray Expand(QByteArray target) const;

    ServerFixture m_server;
    Guest m_live;
    Guest m_expired;
};

void tst_KelvoServer::initTestCase()
{
    std::vector<Site> sites = {
        AtFeet(1, 0, 999, "D999"),
        AtFeet(2, 120, 1000, "D1000"),
        AtFeet(3, 240, 1001, "D1001"),
        MakeSite(4, 2, 89.999, 45, "NP1"),
        MakeSite(5, 2, 89.999, -135, "NP2"),
        MakeSite(6, 2, -89.9995, 77, "SP1"),
        MakeSite(7, 2, 0.5, 179.9995, "AE"),
        MakeSite(8, 2, 0.5, -179.9995, "AW"),
        MakeSite(9, 1, QLat, QLon, "G1"),
        MakeSite(10, 5, 1, 1, "Tom & \"Jerry\" <b>", "pic.jpg", "x<y"),
        MakeSite(11, 5, 1, 1.1, "Web", "https://example.org/a.png"),
    };
    kelvo::ServerConfig config;
    config.idleTimeout = std::chrono::milliseconds(1500);
    config.requestTimeout = std::chrono::milliseconds(2500);
    QVERIFY(m_server.Start(sites, config));

    QFile picture(m_server.PicturesDir() + "/pic.jpg");
    QVERIFY(picture.open(QIODevice::WriteOnly));
    picture.write("\xFF\xD8picture bytes");
    picture.close();
    QFile secret(m_server.Dir() + "/secret.txt");
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    QVERIFY(QFile::link(m_server.Dir() + "/secret.txt", m_server.PicturesDir() + "/link.jpg"));

    m_expired = m_server.IssueAndLogon();
    QVERIFY(m_expired.userId > 0);
    m_server.clock += 25 * 3600; // past the default 24 hours of idleness
    m_live = m_server.IssueAndLogon();
    QVERIFY(m_live.userId > 0);
    QVERIFY(m_live.userId != m_expired.userId);
}

void tst_KelvoServer::cleanupTestCase() { m_server.Stop(); }

QByteArray tst_KelvoServer::Expand(QByteArray target) const
{
    target.replace("{uid}", QByteArray::number(m_live.userId));
    target.replace("{pw}", Encoded(m_live.password));
    target.replace("{name}", Encoded(m_live.name));
    target.replace("{xuid}", QByteArray::number(m_expired.userId));
    target.replace("{xpw}", Encoded(m_expired.password));
    target.replace("{xname}", Encoded(m_expired.name));
    target.replace("{api}", Api);
    return target;
}

void tst_KelvoServer::answers_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("returnCode"); // -1: not an envelope
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("distances");
    QTest::addColumn<QByteArray>("contains");

    const QByteArray creds = "&userid={uid}&password={pw}&system=Ulvane!";
    const QByteArray near = "{api}FindNear?latitude=10&longitude=20&feet=";
    const QStringList none;
    const QStringList group2 = {"D999", "D1000", "D1001", "NP1", "NP2", "SP1", "AE", "AW"};

    QTest::newRow("guest account") << QByteArray("{api}GetGuestAccount?&system=Ulvane!") << 200 << 0 << none << none
                                   << QByteArray("<account><id>guest");
    QTest::newRow("logon") << QByteArray("{api}logon?username={name}&password={pw}&system=Ulvane!") << 200 << 0
                           << none << none << QByteArray("<user id=\"");
    QTest::newRow("logon wrong password") << QByteArray("{api}logon?username={name}&password=nope&system=Ulvane!")
                                          << 200 << 2 << none << none << QByteArray();
    QTest::newRow("logon unknown name") << QByteArray("{api}logon?username=somebody&password={pw}") << 200 << 2
                                        << none << none << QByteArray();
    QTest::newRow("logon expired") << QByteArray("{api}logon?username={xname}&password={xpw}") << 200 << 2 << none
                                   << none << QByteArray();
    QTest::newRow("logon no password") << QByteArray("{api}logon?username={name}&system=Ulvane!") << 200 << 1
                                       << none << none << QByteArray();

    QTest::newRow("group") << QByteArray("{api}GetLocationsByGroup?groupid=2" + creds) << 200 << 0 << group2 << none
                           << QByteArray("<imagename></imagename>");
    QTest::newRow("group escaped texts and picture url")
        << QByteArray("{api}GetLocationsByGroup?groupid=5" + creds) << 200 << 0
        << QStringList{"Tom & \"Jerry\" <b>", "Web"} << none
        << QByteArray("/pictures/pic.jpg</imagename>");
    QTest::newRow("group without sites") << QByteArray("{api}GetLocationsByGroup?groupid=99" + creds) << 200 << 0
                                         << none << none << QByteArray("<locations></locations>");
    QTest::newRow("group missing") << QByteArray("{api}GetLocationsByGroup?" + creds) << 200 << 1 << none << none
                                   << QByteArray();
    QTest::newRow("group not a number") << QByteArray("{api}GetLocationsByGroup?groupid=two" + creds) << 200 << 1
                                        << none << none << QByteArray();
    QTest::newRow("group twice") << QByteArray("{api}GetLocationsByGroup?groupid=2&groupid=3" + creds) << 200 << 1
                                 << none << none << QByteArray();
    QTest::newRow("group no credentials") << QByteArray("{api}GetLocationsByGroup?groupid=2&system=Ulvane!") << 200
                                          << 2 << none << none << QByteArray();
    QTest::newRow("group wrong password")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid={uid}&password=x&system=Ulvane!") << 200 << 2
        << none << none << QByteArray();
    QTest::newRow("group other user's id")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid={xuid}&password={pw}") << 200 << 2 << none << none
        << QByteArray();
    QTest::newRow("group expired") << QByteArray("{api}GetLocationsByGroup?groupid=2&userid={xuid}&password={xpw}")
                                   << 200 << 2 << none << none << QByteArray();
    QTest::newRow("group user id zero") << QByteArray("{api}GetLocationsByGroup?groupid=2&userid=0&password=")
                                        << 200 << 2 << none << none << QByteArray();
    QTest::newRow("group user id not a number")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid=x&password={pw}") << 200 << 1 << none << none
        << QByteArray();

    QTest::newRow("near 999 ft") << QByteArray(near + "999&groupid=2" + creds) << 200 << 0 << QStringList{"D999"}
                                 << QStringList{"999"} << QByteArray("<devkeys>Kind</devkeys>");
    QTest::newRow("near 1000 ft, farthest first") << QByteArray(near + "1000&groupid=2" + creds) << 200 << 0
                                                  << QStringList{"D1000", "D999"} << QStringList{"1000", "999"}
                                                  << QByteArray();
    QTest::newRow("near 1001 ft, farthest first") << QByteArray(near + "1001&groupid=2" + creds) << 200 << 0
                                                  << QStringList{"D1001", "D1000", "D999"}
                                                  << QStringList{"1001", "1000", "999"} << QByteArray();
    QTest::newRow("near other group") << QByteArray(near + "1000&groupid=1" + creds) << 200 << 0
                                      << QStringList{"G1"} << QStringList{"0"} << QByteArray();
    QTest::newRow("near nothing") << QByteArray("{api}FindNear?latitude=-40&longitude=20&feet=1000&groupid=2" + creds)
                                  << 200 << 0 << none << none << QByteArray("<locations></locations>");
    QTest::newRow("near across the north pole")
        << QByteArray("{api}FindNear?latitude=89.999&longitude=45&feet=1000&groupid=2" + creds) << 200 << 0
        << QStringList{"NP2", "NP1"} << QStringList{"730", "0"} << QByteArray();
    QTest::newRow("near the south pole")
        << QByteArray("{api}FindNear?latitude=-90&longitude=0&feet=1000&groupid=2" + creds) << 200 << 0
        << QStringList{"SP1"} << QStringList{"182"} << QByteArray();
    QTest::newRow("near 180 from the east")
        << QByteArray("{api}FindNear?latitude=0.5&longitude=179.9999&feet=1000&groupid=2" + creds) << 200 << 0
        << QStringList{"AW", "AE"} << QStringList{"219", "146"} << QByteArray();
    QTest::newRow("near 180 from the west")
        << QByteArray("{api}FindNear?latitude=0.5&longitude=-179.999&feet=1000&groupid=2" + creds) << 200 << 0
        << QStringList{"AE", "AW"} << QStringList{"547", "182"} << QByteArray();

    const QByteArray tail = "&groupid=2" + creds;
    const struct { const char* name; const char* query; } bad[] = {
        {"near latitude missing", "longitude=20&feet=1000"},
        {"near latitude above 90", "latitude=90.5&longitude=20&feet=1000"},
        {"near longitude below -180", "latitude=10&longitude=-180.1&feet=1000"},
        {"near radius 0", "latitude=10&longitude=20&feet=0"},
        {"near radius above 10 miles", "latitude=10&longitude=20&feet=52801"},
        {"near latitude with comma", "latitude=10,5&longitude=20&feet=1000"},
        {"near latitude nan", "latitude=nan&longitude=20&feet=1000"},
        {"near latitude inf", "latitude=inf&longitude=20&feet=1000"},
        {"near latitude hex", "latitude=0x10&longitude=20&feet=1000"},
        {"near latitude with blank", "latitude=%2010&longitude=20&feet=1000"},
        {"near latitude with plus sign", "latitude=%2B10&longitude=20&feet=1000"},
        {"near latitude empty", "latitude=&longitude=20&feet=1000"},
        {"near latitude twice", "latitude=10&latitude=11&longitude=20&feet=1000"},
        {"near broken escape", "latitude=1%zz&longitude=20&feet=1000"},
    };
    for (const auto& row : bad)
        QTest::newRow(row.name) << ("{api}FindNear?" + QByteArray(row.query) + tail) << 200 << 1 << none << none
                                << QByteArray("<error>");
    QTest::newRow("near no credentials") << QByteArray(near + "1000&groupid=2&system=Ulvane!") << 200 << 2 << none
                                         << none << QByteArray();
    QTest::newRow("near expired") << QByteArray(near + "1000&groupid=2&userid={xuid}&password={xpw}") << 200 << 2
                                  << none << none << QByteArray();

    QTest::newRow("unknown method") << QByteArray("{api}FindFar?latitude=1") << 200 << 3 << none << none
                                    << QByteArray();
    QTest::newRow("method names are exact") << QByteArray("{api}findnear?latitude=1") << 200 << 3 << none << none
                                            << QByteArray();
    QTest::newRow("unknown path") << QByteArray("/KelvoLocationService/other.asmx/FindNear") << 404 << -1 << none
                                  << none << QByteArray();
    QTest::newRow("about page") << QByteArray("/menu/Ulvane.aspx") << 200 << -1 << none << none
                                << QByteArray("<h1>Ulvane</h1>");
    QTest::newRow("health") << QByteArray("/health") << 200 << -1 << none << none << QByteArray("ok");

    QTest::newRow("picture") << QByteArray("/pictures/pic.jpg") << 200 << -1 << none << none
                             << QByteArray("picture bytes");
    QTest::newRow("picture missing") << QByteArray("/pictures/none.jpg") << 404 << -1 << none << none << QByteArray();
    const char* traversal[] = {
        "/pictures/../secret.txt", "/pictures/%2e%2e/secret.txt", "/pictures/..%2Fsecret.txt",
        "/pictures/%2E%2E%2Fsecret.txt", "/pictures/%252e%252e%252fsecret.txt", "/pictures/..%5Csecret.txt",
        "/pictures/pic.jpg%00.txt", "/pictures/%00", "/pictures/.", "/pictures/", "/pictures/link.jpg",
        "/pictures//etc/passwd", "/pictures/%2Fetc%2Fpasswd",
    };
    for (const char* target : traversal)
        QTest::newRow(target) << QByteArray(target) << 404 << -1 << none << none << QByteArray();
}

void tst_KelvoServer::answers()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(int, returnCode);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, distances);
    QFETCH(QByteArray, contains);

    const HttpAnswer answer = Get(m_server.Port(), Expand(target));
    QCOMPARE(answer.status, status);
    if (!contains.isEmpty())
        QVERIFY2(answer.body.contains(contains), answer.body.constData());
    QVERIFY(!answer.body.contains("secret"));
    if (returnCode < 0)
        return;
    QCOMPARE(answer.headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
    Parsed parsed;
    QVERIFY2(ParseEnvelope(answer.body, parsed), answer.body.constData());
    QCOMPARE(parsed.returnCode, returnCode);
    QCOMPARE(parsed.titles, titles);
    if (!distances.isEmpty())
        QCOMPARE(parsed.distances, distances);
}

void tst_KelvoServer::passwordWithAmpersandTravelsEncoded()
{
    // Passwords are random; ask until one holds "&" (about one in three does).
    Guest guest;
    for (int i = 0; i < 200 && !guest.password.contains('&'); ++i) {
        const HttpAnswer issued = Get(m_server.Port(), Api + "GetGuestAccount?&system=Ulvane!");
        Parsed parsed;
        QVERIFY(ParseEnvelope(issued.body, parsed));
        guest.name = parsed.doc.select_node("kelvo/account/id").node().text().get();
        guest.password = parsed.doc.select_node("kelvo/account/password").node().text().get();
    }
    QVERIFY(guest.password.contains('&'));
    QCOMPARE(guest.password.size(), 24);

    const HttpAnswer raw = Get(m_server.Port(), Api + "logon?username=" + guest.name + "&password=" + guest.password);
    Parsed refused;
    QVERIFY(ParseEnvelope(raw.body, refused));
    QVERIFY(refused.returnCode != 0); // unencoded, the "&" cuts the password short

    const HttpAnswer logon = Get(m_server.Port(), Api + "logon?username=" + Encoded(guest.name) + "&password="
                                                      + Encoded(guest.password) + "&system=Ulvane!");
    Parsed accepted;
    QVERIFY(ParseEnvelope(logon.body, accepted));
    QCOMPARE(accepted.returnCode, 0);
    const int id = accepted.doc.select_node("kelvo/user/@id").attribute().as_int();
    const HttpAnswer near = Get(m_server.Port(), Api + "FindNear?latitude=10&longitude=20&feet=1000&groupid=2&userid="
                                                     + QByteArray::number(id) + "&password=" + Encoded(guest.password)
                                                     + "&system=Ulvane!");
    Parsed found;
    QVERIFY(ParseEnvelope(near.body, found));
    QCOMPARE(found.returnCode, 0);
    QCOMPARE(found.titles, (QStringList{"D1000", "D999"}));
}

void tst_KelvoServer::plusInAQueryIsABlank()
{
    // Issued passwords hold no "+" or blank, so "+" as a blank (HTML forms) never bites them;
    // here a name with "+" shows the decoding: "guest+1" is "guest 1", "guest%2B1" stays.
    const QByteArray login = Api + "logon?username=" + m_live.name;
    QByteArray withPlus = login;
    withPlus.insert(withPlus.indexOf("guest") + 5, "+");
    Parsed plus;
    QVERIFY(ParseEnvelope(Get(m_server.Port(), withPlus + "&password=" + Encoded(m_live.password)).body, plus));
    QCOMPARE(plus.returnCode, 2);
    QByteArray blankName = "+" + Encoded(m_live.name); // " guestN": not the name either
    Parsed blank;
    QVERIFY(ParseEnvelope(Get(m_server.Port(), Api + "logon?username=" + blankName + "&password=" + Encoded(m_live.password)).body, blank));
    QCOMPARE(blank.returnCode, 2);
    // The name with its digits written as escapes is the same name.
    QByteArray escaped = Api + "logon?username=%67uest" + m_live.name.mid(5) + "&password=" + Encoded(m_live.password);
    Parsed same;
    QVERIFY(ParseEnvelope(Get(m_server.Port(), escaped).body, same));
    QCOMPARE(same.returnCode, 0);
}

void tst_KelvoServer::bigKeysGetSixteenBitIds()
{
    // The import's id assignment, then the answer: a key beyond 16 bits never goes out as is.
    std::vector<Site> sites = {MakeSite(5'000'000'000, 7, 3, 3, "Big"), MakeSite(17, 7, 3, 3.001, "Small")};
    kelvo::AssignWireIds(sites);
    ServerFixture other;
    QVERIFY(other.Start(sites));
    const Guest guest = other.IssueAndLogon();
    const HttpAnswer answer = Get(other.Port(), Api + "GetLocationsByGroup?groupid=7&userid="
                                                    + QByteArray::number(guest.userId) + "&password="
                                                    + Encoded(guest.password));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.titles, (QStringList{"Small", "Big"}));
    const auto locations = parsed.doc.select_nodes("kelvo/locations/location");
    QCOMPARE(locations[0].node().child("id").text().as_int(), 17);
    const int big = locations[1].node().child("id").text().as_int();
    QVERIFY(big >= 1 && big <= 32767);
    QVERIFY(big != 17);
}

void tst_KelvoServer::bigGroupIsStreamedChunked()
{
    std::vector<Site> sites;
    for (int i = 1; i <= 3000; ++i)
        sites.push_back(MakeSite(i, 8, -30 + i * 0.001, 40, "Many"));
    ServerFixture other;
    QVERIFY(other.Start(sites));
    const Guest guest = other.IssueAndLogon();
    const HttpAnswer answer = Get(other.Port(), Api + "GetLocationsByGroup?groupid=8&userid="
                                                    + QByteArray::number(guest.userId) + "&password="
                                                    + Encoded(guest.password));
    QCOMPARE(answer.headers.value("transfer-encoding"), QByteArray("chunked"));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.returnCode, 0);
    QCOMPARE(parsed.titles.size(), 3000);
    const auto locations = parsed.doc.select_nodes("kelvo/locations/location");
    QCOMPARE(locations[2999].node().child("id").text().as_int(), 3000);
}

void tst_KelvoServer::accountsSurviveARestart()
{
    // The client logs on once per run; a restarted service must still know its guests.
    const Guest guest = m_server.IssueAndLogon();
    QVERIFY(m_server.Restart());
    const HttpAnswer answer = Get(m_server.Port(), Api + "FindNear?latitude=10&longitude=20&feet=999&groupid=2&userid="
                                                       + QByteArray::number(guest.userId) + "&password="
                                                       + Encoded(guest.password));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.returnCode, 0);
    QCOMPARE(parsed.titles, QStringList{"D999"});
}

void tst_KelvoServer::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    QTest::newRow("header over 8 KiB") << ("GET /health HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(9000, 'a')
                                           + "\r\n\r\n")
                                       << 431;
    QTest::newRow("header just under 8 KiB") << ("GET /health HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(7000, 'a')
                                                 + "\r\n\r\n")
                                             << 200;
    QTest::newRow("target over 4 KiB") << ("GET /health?" + QByteArray(5000, 'a') + " HTTP/1.1\r\n" + host + "\r\n")
                                       << 414;
    QTest::newRow("body with Content-Length") << ("GET /health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello")
                                              << 413;
    QTest::newRow("chunked body") << ("GET /health HTTP/1.1\r\n" + host
                                      + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                  << 413;
    QTest::newRow("empty Content-Length") << ("GET /health HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n") << 200;
    QTest::newRow("POST") << ("POST /health HTTP/1.1\r\n" + host + "\r\n") << 405;
    QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << 400;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /health HTTP/1.0\r\n\r\n") << 200;
}

void tst_KelvoServer::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QCOMPARE(SendRaw(m_server.Port(), request).status, status);
}

void tst_KelvoServer::keepAliveServesSeveralRequests()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_server.Port());
    QVERIFY(socket.waitForConnected(5000));
    for (int i = 0; i < 3; ++i) {
        socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray data;
        HttpAnswer answer;
        QTRY_VERIFY_WITH_TIMEOUT((data += socket.readAll(), ParseAnswer(data, answer)), 5000);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, QByteArray("ok\n"));
    }
    // Idle past the idle time-out: the server closes the connection.
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 8000);
}

void tst_KelvoServer::slowClientDoesNotHoldUpOthers()
{
    // Each slow client sends a header line by line and never finishes, on every thread.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), m_server.Port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        socket->flush();
        slow.push_back(std::move(socket));
    }
    for (int i = 0; i < 5; ++i) {
        for (auto& socket : slow) {
            socket->write("X-Slow: 1\r\n");
            socket->flush();
        }
        QCOMPARE(Get(m_server.Port(), "/health").status, 200);
        QTest::qWait(200); // the slow clients' pace, not a wait for the server
    }
    // The whole-request time-out ends every slow request, however steadily it trickles.
    for (auto& socket : slow)
        QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 8000);
}

QTEST_GUILESS_MAIN(tst_KelvoServer)
#include "tst_kelvoserver.moc"
