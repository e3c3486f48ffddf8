// kelvo-service over real loopback HTTP: each method with good, missing and bad parameters,
// credentials, distances at the edge of the radius, the poles and the 180th meridian, the
// pictures folder, and the limits that keep slow or oversized clients from holding others up.
// The answers table runs on both storage backends (SQLite, and PostgreSQL when
// KELVO_TEST_PG_URL names a test database): each row once per backend.

#include "server/Accounts.h"
#include "server/Geo.h"
#include "server/HttpServer.h"
#include "server/Wire.h"
#include "server/WireIds.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"

#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <pugixml.hpp>
#include <sodium.h>

#include <optional>

using kelvo::Site;

namespace {

// The query point of the distance cases. AtFeet measures its sites from here, while the request
// strings spell the same point out as latitude=10&longitude=20, so a change here has to be made in
// those strings too.
constexpr double QLat = 10.0;
constexpr double QLon = 20.0;
const QByteArray Api = "/KelvoLocationService/location.asmx/";

// Builds a site with a description derived from its title. The coordinates are taken as given, so
// a case can put a site on a pole or beside the 180th meridian.
Site MakeSite(std::int64_t key, std::int64_t group, double lat, double lon, const char* title,
              const char* image = "", const char* devKeys = "")
{
    Site s;
    s.key = key;
    // The wire id is the key itself while that lies in 1..32767, so key 17 goes out as 17. A
    // larger key such as 5,000,000,000 gets 1 for the time being, and several large keys then
    // share that id.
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

// Puts a site of group 2 at a given bearing and distance from the query point. Destination fills
// lat and lon through its last two arguments. The devkeys text "Kind" is what the rows that look
// for a devkeys element expect.
Site AtFeet(std::int64_t key, double bearing, double feet, const char* title)
{
    double lat = 0, lon = 0;
    kelvo::Destination(QLat, QLon, bearing, feet, lat, lon);
    return MakeSite(key, 2, lat, lon, title, "", "Kind");
}

// What the cases read out of an answer. The document is kept beside the lists so that a case can
// run further XPath queries on it, and the nodes it gets stay valid only as long as this object
// lives. returnCode stays -1 until an envelope has been read.
struct Parsed
{
    int returnCode = -1;
    QStringList titles;
    QStringList distances;
    pugi::xml_document doc;
};

// Fills `out` through a reference because an xml_document cannot be copied. It returns false when
// the body is not XML or has no returncode attribute. The lists are appended to, not cleared, so
// each call needs a fresh Parsed.
bool ParseEnvelope(const QByteArray& body, Parsed& out)
{
    if (!out.doc.load_buffer(body.constData(), body.size()))
        return false;
    const auto rc = out.doc.select_node("kelvo/@returncode");
    if (!rc)
        return false;
    out.returnCode = rc.attribute().as_int(-1);
    // Both lists grow by one entry per location. Where a location has no distance element the
    // entry is an empty string, so the two lists keep the same length.
    for (const auto& n : out.doc.select_nodes("kelvo/locations/location")) {
        out.titles << QString::fromUtf8(n.node().child("title").text().get());
        out.distances << QString::fromUtf8(n.node().child("distance").text().get());
    }
    return true;
}

// The whole of `group` as a new guest of `server` gets it.
HttpAnswer GroupAnswer(ServerFixture& server, int group)
{
    // A new guest per call keeps the request independent of the accounts other cases use, and it
    // works on a fixture that has only just started.
    const Guest guest = server.IssueAndLogon();
    return Get(server.Port(), Api + "GetLocationsByGroup?groupid=" + QByteArray::number(group) +
                                  "&userid=" + QByteArray::number(guest.userId) +
                                  "&password=" + Encoded(guest.password));
}

} // namespace

// The row's backend: its service, or a skip when it is PostgreSQL and there is no test database.
// `service` is the name it declares, which parentheses would not be.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FETCH_SERVICE(service)                                                                     \
    QFETCH(Backend, backend);                                                                      \
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())                                     \
        QSKIP(NoPgMessage);                                                                        \
    Service* service = Fetched(backend);                                                           \
    QVERIFY2(service, "the service did not start")
// NOLINTEND(bugprone-macro-parentheses)

// The row's backend, for a case with its own fixture.
#define FETCH_BACKEND()                                                                            \
    QFETCH(Backend, backend);                                                                      \
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())                                     \
    QSKIP(NoPgMessage)

// Qt Test runs initTestCase first, then each test slot once per row of its _data slot, and
// cleanupTestCase last. The two services started at the beginning are shared by the table of
// answers, the password and restart cases and the HTTP-level cases. Cases that need other sites or
// a doctored account start a fixture of their own.
class tst_KelvoServer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answers_data();
    void answers();
    // Qt Test finds the rows of a slot by the name with _data appended. A case that varies only in
    // its storage needs nothing but the backend column.
    void passwordsStandUnencodedInAUrl_data() { BackendColumn(); }
    void passwordsStandUnencodedInAUrl();
    void passwordIssuedBeforeStillLogsOn_data() { BackendColumn(); }
    void passwordIssuedBeforeStillLogsOn();
    void plusInAQueryIsABlank();
    void bigKeysGetSixteenBitIds_data() { BackendColumn(); }
    void bigKeysGetSixteenBitIds();
    void bigGroupIsStreamedChunked_data() { BackendColumn(); }
    void bigGroupIsStreamedChunked();
    void areaIsCutAtItsLimit_data() { BackendColumn(); }
    void areaIsCutAtItsLimit();
    void accountsSurviveARestart_data() { BackendColumn(); }
    void accountsSurviveARestart();
    void limits_data();
    void limits();
    void keepAliveServesSeveralRequests();
    void slowClientDoesNotHoldUpOthers();
    void handlerThatFailsAnswersAnInternalError();
    void portAnotherServerHoldsIsRefused_data();
    void portAnotherServerHoldsIsRefused();

private:
    // One running service with the two guests that the placeholders in the answers table stand
    // for. The accounts belong to this service's own storage, so they cannot be used on the other
    // one.
    struct Service
    {
        ServerFixture server;
        Guest live;
        Guest expired;
        // Set as the last step of StartService, so a start that stopped halfway leaves it false
        // and Fetched hands out nullptr.
        bool ready = false;
    };

    static void BackendColumn();
    static void AddAnswerRows(Backend backend);
    // The backend's service, or nullptr after a skip (no PostgreSQL) or a failure.
    Service* Fetched(Backend backend);
    bool StartService(Service& service, Backend backend);
    QByteArray Expand(const Service& service, QByteArray target) const;

    // Index 0 is SQLite and index 1 PostgreSQL; initTestCase and Fetched both count on that order.
    // The array is declared before m_server because m_server is bound to one of its elements, and
    // members are initialised in the order of declaration.
    Service m_services[2];
    ServerFixture& m_server = m_services[0].server; // the SQLite one, for the HTTP-level cases
};

// Rows carry the backend's name, so a failure shows which storage it came from. The PostgreSQL row
// is added even without a test database; the FETCH macros then turn it into a visible skip.
void tst_KelvoServer::BackendColumn()
{
    QTest::addColumn<Backend>("backend");
    for (const Backend b : {Backend::Sqlite, Backend::Postgres})
        QTest::newRow(BackendName(b)) << b;
}

// A failed QVERIFY here keeps Qt Test from running the test slots at all. Without a test database
// the second service is simply not started, and that is no failure.
void tst_KelvoServer::initTestCase()
{
    QVERIFY(StartService(m_services[0], Backend::Sqlite));
    if (!PgTestUrl().isEmpty())
        QVERIFY(StartService(m_services[1], Backend::Postgres));
}

tst_KelvoServer::Service* tst_KelvoServer::Fetched(Backend backend)
{
    Service& service = m_services[backend == Backend::Sqlite ? 0 : 1];
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        return nullptr;
    // FETCH_SERVICE has already skipped a PostgreSQL row without a database, so a nullptr that
    // reaches its QVERIFY2 means that the service did not get through StartService.
    return service.ready ? &service : nullptr;
}

// Brings one service to the state the table expects: sites, files, an expired guest and a live
// one. Any step that fails returns false.
bool tst_KelvoServer::StartService(Service& service, Backend backend)
{
    // D999, D1000 and D1001 lie either side of a 1000 ft radius, in three directions. NP1 and NP2
    // face each other across the north pole, AE and AW across the 180th meridian. G1 stands on the
    // query point but in another group. Group 5 holds texts that need XML escaping, a picture in
    // the folder and a picture given as a web address.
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
    // Both time-outs are short enough to run out within the 8 seconds the connection cases wait.
    // The request time-out still has to outlast the one second for which
    // slowClientDoesNotHoldUpOthers keeps its clients trickling.
    config.idleTimeout = std::chrono::milliseconds(1500);
    config.requestTimeout = std::chrono::milliseconds(2500);
    ServerFixture& server = service.server;
    if (!server.Start(sites, config, backend))
        return false;

    QFile picture(server.PicturesDir() + "/pic.jpg");
    if (!picture.open(QIODevice::WriteOnly))
        return false;
    // The escape \xD8 ends at the "p" because that is no hex digit. A text starting with a to f or
    // a digit would be taken into the escape.
    picture.write("\xFF\xD8picture bytes");
    picture.close();
    // This file lies outside the pictures folder. Its content is the word that answers() looks for
    // in each body, so a row fails as soon as the file is served, and also if an error page
    // repeats a path with that word in it.
    QFile secret(server.Dir() + "/secret.txt");
    if (!secret.open(QIODevice::WriteOnly))
        return false;
    secret.write("secret");
    secret.close();
    // A link inside the pictures folder that points out of it. Its name looks like an ordinary
    // picture, and the row for /pictures/link.jpg expects 404.
    if (!QFile::link(server.Dir() + "/secret.txt", server.PicturesDir() + "/link.jpg"))
        return false;

    // Issued and never logged on: its id is free again after 10 minutes.
    service.expired = IssueAt(server.Port());
    // Moves the fixture's clock on by 660 seconds, past the 600 an unused account lasts, without
    // waiting. The order matters: the expired guest is issued before the jump and the live one
    // after it.
    server.clock += 11 * 60;
    service.live = server.IssueAndLogon();
    // The ids must differ because one row sends the expired guest's id with the live guest's
    // password. With equal ids that would be a valid logon instead of a mismatch.
    service.ready = service.expired.userId > 0 && service.live.userId > 0 &&
                    service.live.userId != service.expired.userId;
    return service.ready;
}

// Stop is also called on the PostgreSQL fixture when it was never started, so it has to accept
// that.
void tst_KelvoServer::cleanupTestCase()
{
    for (Service& service : m_services)
        service.server.Stop();
}

// Fills the placeholders in when the row runs, as each service has guests of its own. The braces
// are part of what is replaced, so "{uid}" does not match inside "{xuid}". Names and passwords go
// in encoded, ready for a URL.
QByteArray tst_KelvoServer::Expand(const Service& service, QByteArray target) const
{
    target.replace("{uid}", QByteArray::number(service.live.userId));
    target.replace("{pw}", Encoded(service.live.password));
    target.replace("{name}", Encoded(service.live.name));
    target.replace("{xuid}", QByteArray::number(service.expired.userId));
    target.replace("{xpw}", Encoded(service.expired.password));
    target.replace("{xname}", Encoded(service.expired.name));
    target.replace("{api}", Api);
    return target;
}

void tst_KelvoServer::answers_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("returnCode"); // -1: not an envelope
    // Compared in order and in each envelope row, so an empty list says that no location may come
    // back.
    QTest::addColumn<QStringList>("titles");
    // An empty list leaves the distances unchecked, as for the methods whose rows are only about
    // titles.
    QTest::addColumn<QStringList>("distances");
    // Looked for in the raw body before any XML parsing, which lets a row check escaping, adjacent
    // elements and empty elements. Empty means no such check.
    QTest::addColumn<QByteArray>("contains");
    QTest::addColumn<Backend>("backend");
    for (const Backend backend : {Backend::Sqlite, Backend::Postgres})
        AddAnswerRows(backend);
}

void tst_KelvoServer::AddAnswerRows(Backend backend)
{
    // The name is passed as an argument and not as the format, because the picture rows have "%"
    // in their names. The return type is spelled out so that the lambda returns a reference; a
    // deduced type would mean a copy of the QTestData, which does not allow copying.
    const auto row = [backend](const char* name) -> QTestData& {
        return QTest::addRow("%s: %s", BackendName(backend), name);
    };
    // Starts with "&" so that it can follow other parameters. Put directly after "?", as in the
    // row without a group, it leaves an empty first pair that the server has to pass over.
    const QByteArray creds = "&userid={uid}&password={pw}&system=Ulvane!";
    // Ends in "feet=", so each row appends its radius and then the group and credentials.
    const QByteArray near = "{api}FindNear?latitude=10&longitude=20&feet=";
    const QStringList none;
    // Group 2 in the order of its keys, 1 to 8. The row "group" expects this order.
    const QStringList group2 = {"D999", "D1000", "D1001", "NP1", "NP2", "SP1", "AE", "AW"};

    row("guest account") << QByteArray("{api}GetGuestAccount?&system=Ulvane!") << 200 << 0 << none
                         << none << QByteArray("<account><id>guest") << backend;
    row("logon") << QByteArray("{api}logon?username={name}&password={pw}&system=Ulvane!") << 200
                 << 0 << none << none << QByteArray("<user id=\"") << backend;
    // Code 2 is a refused logon. A wrong password, an unknown name and an expired account get the
    // same code, whereas a password that is not sent at all gives 1, the code for parameters.
    row("logon wrong password") << QByteArray(
                                       "{api}logon?username={name}&password=nope&system=Ulvane!")
                                << 200 << 2 << none << none << QByteArray() << backend;
    row("logon unknown name") << QByteArray("{api}logon?username=somebody&password={pw}") << 200
                              << 2 << none << none << QByteArray() << backend;
    row("logon expired") << QByteArray("{api}logon?username={xname}&password={xpw}") << 200 << 2
                         << none << none << QByteArray() << backend;
    row("logon no password") << QByteArray("{api}logon?username={name}&system=Ulvane!") << 200 << 1
                             << none << none << QByteArray() << backend;

    row("group") << QByteArray("{api}GetLocationsByGroup?groupid=2" + creds) << 200 << 0 << group2
                 << none << QByteArray("<imagename></imagename>") << backend;
    // The title is compared after parsing, so it matches only if the server escaped "&" and "<"
    // properly. The file name pic.jpg has to come back as an address under /pictures/.
    row("group escaped texts and picture url")
        << QByteArray("{api}GetLocationsByGroup?groupid=5" + creds) << 200 << 0
        << QStringList{"Tom & \"Jerry\" <b>", "Web"} << none
        << QByteArray("/pictures/pic.jpg</imagename>") << backend;
    // A group without sites is a success with an empty list, not an error.
    row("group without sites") << QByteArray("{api}GetLocationsByGroup?groupid=99" + creds) << 200
                               << 0 << none << none << QByteArray("<locations></locations>")
                               << backend;
    row("group missing") << QByteArray("{api}GetLocationsByGroup?" + creds) << 200 << 1 << none
                         << none << QByteArray() << backend;
    row("group not a number") << QByteArray("{api}GetLocationsByGroup?groupid=two" + creds) << 200
                              << 1 << none << none << QByteArray() << backend;
    // A parameter given twice is refused as a bad parameter; neither 2 nor 3 is picked.
    row("group twice") << QByteArray("{api}GetLocationsByGroup?groupid=2&groupid=3" + creds) << 200
                       << 1 << none << none << QByteArray() << backend;
    // Leaving the credentials out gives 2, although leaving out groupid gives 1: a request without
    // credentials counts as a failed logon.
    row("group no credentials") << QByteArray("{api}GetLocationsByGroup?groupid=2&system=Ulvane!")
                                << 200 << 2 << none << none << QByteArray() << backend;
    row("group wrong password")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid={uid}&password=x&system=Ulvane!")
        << 200 << 2 << none << none << QByteArray() << backend;
    // Id and password are each valid here but belong to different accounts, so the password has to
    // be checked against the account the id names.
    row("group other user's id")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid={xuid}&password={pw}") << 200 << 2
        << none << none << QByteArray() << backend;
    row("group expired") << QByteArray(
                                "{api}GetLocationsByGroup?groupid=2&userid={xuid}&password={xpw}")
                         << 200 << 2 << none << none << QByteArray() << backend;
    // Zero reads as a number, so this is a refused logon with code 2. The "x" of the next row does
    // not read as a number and gives 1.
    row("group user id zero") << QByteArray("{api}GetLocationsByGroup?groupid=2&userid=0&password=")
                              << 200 << 2 << none << none << QByteArray() << backend;
    row("group user id not a number")
        << QByteArray("{api}GetLocationsByGroup?groupid=2&userid=x&password={pw}") << 200 << 1
        << none << none << QByteArray() << backend;

    // The radius is inclusive: a site at 999 ft is found with feet=999. The next two rows raise
    // the radius by one foot each, and each lets in exactly one more site.
    row("near 999 ft") << QByteArray(near + "999&groupid=2" + creds) << 200 << 0
                       << QStringList{"D999"} << QStringList{"999"}
                       << QByteArray("<devkeys>Kind</devkeys>") << backend;
    row("near 1000 ft, farthest first")
        << QByteArray(near + "1000&groupid=2" + creds) << 200 << 0 << QStringList{"D1000", "D999"}
        << QStringList{"1000", "999"} << QByteArray() << backend;
    row("near 1001 ft, farthest first")
        << QByteArray(near + "1001&groupid=2" + creds) << 200 << 0
        << QStringList{"D1001", "D1000", "D999"} << QStringList{"1001", "1000", "999"}
        << QByteArray() << backend;
    // G1 is on the query point at distance 0. D999 and D1000 are within the radius too, but in
    // group 2, so they must not appear.
    row("near other group") << QByteArray(near + "1000&groupid=1" + creds) << 200 << 0
                            << QStringList{"G1"} << QStringList{"0"} << QByteArray() << backend;
    row("near nothing")
        << QByteArray("{api}FindNear?latitude=-40&longitude=20&feet=1000&groupid=2" + creds) << 200
        << 0 << none << none << QByteArray("<locations></locations>") << backend;
    // Both sites are 0.001 degrees from the pole on opposite meridians, so the way from NP1 to NP2
    // is 0.002 degrees, about 222 m or 730 ft. Comparing longitudes alone would put them half a
    // world apart.
    row("near across the north pole")
        << QByteArray("{api}FindNear?latitude=89.999&longitude=45&feet=1000&groupid=2" + creds)
        << 200 << 0 << QStringList{"NP2", "NP1"} << QStringList{"730", "0"} << QByteArray()
        << backend;
    // At the pole itself the longitude sent means nothing. SP1 at longitude 77 is 0.0005 degrees
    // away, about 55.6 m or 182 ft.
    row("near the south pole")
        << QByteArray("{api}FindNear?latitude=-90&longitude=0&feet=1000&groupid=2" + creds) << 200
        << 0 << QStringList{"SP1"} << QStringList{"182"} << QByteArray() << backend;
    // AE is 0.0004 degrees to the west, 146 ft; AW is 0.0006 degrees to the east on the other side
    // of the meridian, 219 ft. A plain difference of longitudes would make the latter nearly 360
    // degrees.
    row("near 180 from the east")
        << QByteArray("{api}FindNear?latitude=0.5&longitude=179.9999&feet=1000&groupid=2" + creds)
        << 200 << 0 << QStringList{"AW", "AE"} << QStringList{"219", "146"} << QByteArray()
        << backend;
    // The same pair from the other side: 0.0015 degrees to AE is 547 ft and 0.0005 to AW is 182
    // ft, so the order of the two turns round.
    row("near 180 from the west")
        << QByteArray("{api}FindNear?latitude=0.5&longitude=-179.999&feet=1000&groupid=2" + creds)
        << 200 << 0 << QStringList{"AE", "AW"} << QStringList{"547", "182"} << QByteArray()
        << backend;

    const QByteArray area = "{api}GetLocationsInArea?latitude=10&longitude=20&miles=";
    // One mile is 5280 ft, so the three D sites are in. The order is the reverse of FindNear's,
    // nearest first. The text looked for also fixes that the version stands directly before the
    // locations and that D999, id 1, opens them.
    row("area nearest first, with kinds, keys and the version")
        << QByteArray(area + "1&groupid=2" + creds) << 200 << 0
        << QStringList{"D999", "D1000", "D1001"} << none
        << QByteArray("<version>1</version><locations><location><id>1</id>") << backend;
    // The request of the row above again, since a row can look for just one piece of text. This
    // one shows the end of a location: devkeys, then key, then the closing tag.
    row("area elements") << QByteArray(area + "1&groupid=2" + creds) << 200 << 0
                         << QStringList{"D999", "D1000", "D1001"} << none
                         << QByteArray("<devkeys>Kind</devkeys><key>1</key></location>") << backend;
    // 0.1 miles is 528 ft, which takes in AE at 146 ft and AW at 219 ft, nearest first.
    row("area across 180")
        << QByteArray("{api}GetLocationsInArea?latitude=0.5&longitude=179.9999&miles=0.1"
                      "&groupid=2" +
                      creds)
        << 200 << 0 << QStringList{"AE", "AW"} << none << QByteArray() << backend;
    // The list is followed directly by the closing kelvo tag, so an answer that left nothing out
    // has no cut element. The 50 miles here are still accepted, while 51 are refused below.
    row("area empty") << QByteArray("{api}GetLocationsInArea?latitude=-40&longitude=20&miles=50"
                                    "&groupid=2" +
                                    creds)
                      << 200 << 0 << none << none << QByteArray("<locations></locations></kelvo>")
                      << backend;
    row("area 0 miles") << QByteArray(area + "0&groupid=2" + creds) << 200 << 1 << none << none
                        << QByteArray("<error>") << backend;
    row("area 51 miles") << QByteArray(area + "51&groupid=2" + creds) << 200 << 1 << none << none
                         << QByteArray("<error>") << backend;
    row("area miles not a number") << QByteArray(area + "many&groupid=2" + creds) << 200 << 1
                                   << none << none << QByteArray("<error>") << backend;
    row("area no credentials") << QByteArray(area + "1&groupid=2&system=Ulvane!") << 200 << 2
                               << none << none << QByteArray() << backend;
    row("area failed logon") << QByteArray(area + "1&groupid=2&userid=0&password=") << 200 << 2
                             << none << none << QByteArray() << backend;
    row("area expired") << QByteArray(area + "1&groupid=2&userid={xuid}&password={xpw}") << 200 << 2
                        << none << none << QByteArray() << backend;

    // A valid group and valid credentials, so that code 1 in the rows below can come only from the
    // parameter each row spoils.
    const QByteArray tail = "&groupid=2" + creds;
    // Ten miles are 52,800 ft, so 52801 is the first whole number too large. After decoding, %20
    // puts a blank and %2B a plus sign before the 10. Those two forms, nan, inf and 0x10 are ones
    // the C library's strtod would take, so the rows hold the server to plain decimal numbers. The
    // escape %zz is no valid escape and is refused instead of being passed through.
    const struct
    {
        const char* name;
        const char* query;
    } bad[] = {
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
    for (const auto& b : bad)
        row(b.name) << ("{api}FindNear?" + QByteArray(b.query) + tail) << 200 << 1 << none << none
                    << QByteArray("<error>") << backend;
    row("near no credentials") << QByteArray(near + "1000&groupid=2&system=Ulvane!") << 200 << 2
                               << none << none << QByteArray() << backend;
    row("near expired") << QByteArray(near + "1000&groupid=2&userid={xuid}&password={xpw}") << 200
                        << 2 << none << none << QByteArray() << backend;

    // No credentials are sent, yet the answer is 3 and not 2: the method's name is judged before
    // the logon.
    row("unknown method") << QByteArray("{api}FindFar?latitude=1") << 200 << 3 << none << none
                          << QByteArray() << backend;
    row("method names are exact") << QByteArray("{api}findnear?latitude=1") << 200 << 3 << none
                                  << none << QByteArray() << backend;
    // Outside the service's path there is no envelope, just HTTP status 404. An unknown method
    // within it still comes with status 200.
    row("unknown path") << QByteArray("/KelvoLocationService/other.asmx/FindNear") << 404 << -1
                        << none << none << QByteArray() << backend;
    row("about page") << QByteArray("/menu/Ulvane.aspx") << 200 << -1 << none << none
                      << QByteArray("<h1>Ulvane</h1>") << backend;
    row("health") << QByteArray("/health") << 200 << -1 << none << none << QByteArray("ok")
                  << backend;

    row("picture") << QByteArray("/pictures/pic.jpg") << 200 << -1 << none << none
                   << QByteArray("picture bytes") << backend;
    row("picture missing") << QByteArray("/pictures/none.jpg") << 404 << -1 << none << none
                           << QByteArray() << backend;
    // Ways of naming something other than a plain file in the folder. %2e is a dot, %2F a slash
    // and %5C a backslash. %252e becomes %2e after one decoding and a dot only after a second,
    // which must not happen. With %00, a name handled as a C string would end at pic.jpg, which
    // exists. Each target has to give 404.
    const char* traversal[] = {
        "/pictures/../secret.txt",
        "/pictures/%2e%2e/secret.txt",
        "/pictures/..%2Fsecret.txt",
        "/pictures/%2E%2E%2Fsecret.txt",
        "/pictures/%252e%252e%252fsecret.txt",
        "/pictures/..%5Csecret.txt",
        "/pictures/pic.jpg%00.txt",
        "/pictures/%00",
        "/pictures/.",
        "/pictures/",
        "/pictures/link.jpg",
        "/pictures//etc/passwd",
        "/pictures/%2Fetc%2Fpasswd",
    };
    for (const char* target : traversal)
        row(target) << QByteArray(target) << 404 << -1 << none << none << QByteArray() << backend;
}

// Runs one row. Status, text and the search for "secret" apply to each row; the headers and the
// XML are checked only where the row expects an envelope.
void tst_KelvoServer::answers()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(int, returnCode);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, distances);
    QFETCH(QByteArray, contains);
    FETCH_SERVICE(service);

    const HttpAnswer answer = Get(service->server.Port(), Expand(*service, target));
    // Refused requests that are answered with an envelope still have HTTP status 200; the refusal
    // is in the return code.
    QCOMPARE(answer.status, status);
    if (!contains.isEmpty())
        QVERIFY2(answer.body.contains(contains), answer.body.constData());
    // Stands before the early return so that it covers the picture rows, which have no envelope.
    QVERIFY(!answer.body.contains("secret"));
    if (returnCode < 0)
        return;
    QCOMPARE(answer.headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
    QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-store"));
    Parsed parsed;
    QVERIFY2(ParseEnvelope(answer.body, parsed), answer.body.constData());
    QCOMPARE(parsed.returnCode, returnCode);
    QCOMPARE(parsed.titles, titles);
    if (!distances.isEmpty())
        QCOMPARE(parsed.distances, distances);
}

namespace {

// Logon with the password as it stands (no encoding), then FindNear with it: the return codes.
std::pair<int, int> LogOnUnencoded(quint16 port, const QByteArray& name, const QByteArray& password)
{
    Parsed logon;
    if (!ParseEnvelope(
            Get(port, Api + "logon?username=" + name + "&password=" + password + "&system=Ulvane!")
                .body,
            logon))
        return {-1, -1};
    // After a refused logon there is no user element, and pugixml then yields 0 for the id. The
    // second request goes out with userid=0, and the caller sees the failed code of the logon in
    // the first value.
    const int id = logon.doc.select_node("kelvo/user/@id").attribute().as_int();
    Parsed near;
    if (!ParseEnvelope(Get(port, Api +
                                     "FindNear?latitude=10&longitude=20&feet=1000&groupid=2"
                                     "&userid=" +
                                     QByteArray::number(id) + "&password=" + password +
                                     "&system=Ulvane!")
                           .body,
                       near))
        return {logon.returnCode, -1};
    return {logon.returnCode, near.returnCode};
}

} // namespace

void tst_KelvoServer::passwordsStandUnencodedInAUrl()
{
    FETCH_SERVICE(service);
    const quint16 port = service->server.Port();
    const QByteArray unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    // An exact comparison, order included. These 26 + 26 + 10 + 4 = 66 characters are the ones a
    // URL may hold without escaping.
    QCOMPARE(QByteArray(kelvo::Accounts::PasswordAlphabet().data(),
                        qsizetype(kelvo::Accounts::PasswordAlphabet().size())),
             unreserved);
    // With the old alphabet of 72, one password in 30 held none of "&=?#%": 100 in a row
    // that a client can put into its URL as they are would not have happened.
    QSet<char> seen;
    // One hundred accounts from the shared service, each with a password of 25 characters. These
    // are the 2500 draws counted below.
    for (int i = 0; i < 100; ++i) {
        const Guest guest = IssueAt(port);
        QVERIFY(!guest.name.isEmpty());
        QCOMPARE(guest.password.size(), 25);
        for (const char c : guest.password) {
            QVERIFY2(unreserved.contains(c), guest.password.constData());
            seen.insert(c);
        }
        // The encoder has to leave the password as it is, which confirms from the client's side
        // that nothing in it needs escaping.
        QCOMPARE(Encoded(guest.password), guest.password);
        // Logon and FindNear each read the password from the query, so both must accept the bare
        // form.
        const auto [logon, near] = LogOnUnencoded(port, guest.name, guest.password);
        QVERIFY2(logon == 0 && near == 0, guest.password.constData());
    }
    // With even draws, a given symbol stays away with a chance of (65/66)^2500, less than one in
    // 10^16. The bound of 50 therefore leaves ample room, while a much smaller set of symbols
    // would fail.
    QVERIFY(seen.size() > 50); // 2500 draws of 66: every symbol but a few comes up
}

// Writes an account straight into the fixture's storage, bypassing the service, and then logs on
// to it over HTTP. The hash is computed here on its own, so a change to the service's way of
// hashing shows up as a refused logon.
void tst_KelvoServer::passwordIssuedBeforeStillLogsOn()
{
    FETCH_BACKEND();
    ServerFixture server;
    QVERIFY(server.Start({AtFeet(1, 0, 999, "D999")}, {}, backend));
    // An account as an earlier version issued it, with a password of the old, wider alphabet:
    // its stored form is the keyed hash of the password with the account's salt.
    const QByteArray old = "aB3&=?#%!*:;@xyzXYZ0123&";
    kelvo::AccountRecord record;
    // A fixed pattern, 5, 18, 31 and so on, cut to a byte. It makes the run repeatable; the value
    // has no other role.
    for (std::size_t i = 0; i < record.salt.size(); ++i)
        record.salt[i] = static_cast<unsigned char>(i * 13 + 5);
    // sodium_init returns 1 when the library has been initialised already, as a service in the
    // same process may have done, so only a negative result is a failure.
    QVERIFY(sodium_init() >= 0);
    // The password is the message and the salt takes the place of the key. Swapping the two gives
    // another hash.
    crypto_generichash(record.hash.data(), record.hash.size(),
                       reinterpret_cast<const unsigned char*>(old.constData()), old.size(),
                       record.salt.data(), record.salt.size());
    // Taken from the fixture's clock, not the system's, so that the service sees an account just
    // issued.
    record.issuedAt = server.clock.load();
    {
        // A second opening of the storage the fixture uses. The block ends its life before the
        // restart.
        auto opened = kelvo::OpenStorage(server.DbTarget());
        QVERIFY2(opened, opened.Error().c_str());
        kelvo::AccountKeeping keeping = (*opened)->Accounts();
        // A local store saves the record under the id chosen here. A shared store assigns the id
        // itself when the account is claimed, so that id is read back and used for the name and
        // the requests below.
        if (keeping.local) {
            record.id = 77;
            record.name = "guest77";
            QVERIFY(keeping.local->SaveAccount(record));
        } else {
            QVERIFY(keeping.shared);
            const auto claimed =
                keeping.shared->Claim(record, server.clock.load(), 3600, 600, 77, {});
            QVERIFY2(claimed, claimed.Error().c_str());
            QVERIFY(claimed->id.has_value());
            record.id = *claimed->id;
        }
    }
    QVERIFY(server.Restart()); // the local store is read at start
    const QByteArray name = "guest" + QByteArray::number(record.id);

    // One character too many must be refused with 2. Without this the success below could also
    // come from a service that does not compare the password.
    Parsed wrong;
    QVERIFY(ParseEnvelope(
        Get(server.Port(), Api + "logon?username=" + name + "&password=" + Encoded(old + "x")).body,
        wrong));
    QCOMPARE(wrong.returnCode, 2);
    Parsed logon;
    // The old password has "&", "=", "#" and "%" in it, so it has to be encoded; a bare "&" would
    // end the parameter after "aB3".
    QVERIFY(ParseEnvelope(
        Get(server.Port(), Api + "logon?username=" + name + "&password=" + Encoded(old)).body,
        logon));
    QCOMPARE(logon.returnCode, 0);
    // The answer must name the stored account, since FindNear identifies the guest by this id.
    QCOMPARE(logon.doc.select_node("kelvo/user/@id").attribute().as_int(), record.id);
    Parsed near;
    QVERIFY(ParseEnvelope(Get(server.Port(), Api +
                                                 "FindNear?latitude=10&longitude=20&feet=1000"
                                                 "&groupid=2&userid=" +
                                                 QByteArray::number(record.id) +
                                                 "&password=" + Encoded(old))
                              .body,
                          near));
    QCOMPARE(near.returnCode, 0);
    QCOMPARE(near.titles, QStringList{"D999"});
}

void tst_KelvoServer::plusInAQueryIsABlank()
{
    // Issued passwords hold no "+" or blank, so "+" as a blank (HTML forms) never bites them;
    // here a name with "+" shows the decoding: "guest+1" is "guest 1", "guest%2B1" stays.
    const QByteArray login = Api + "logon?username=" + m_services[0].live.name;
    QByteArray withPlus = login;
    // Goes in after the five letters of "guest", so "guest12" is sent as "guest+12". indexOf finds
    // the user name, as "guest" does not occur earlier in the address.
    withPlus.insert(withPlus.indexOf("guest") + 5, "+");
    Parsed plus;
    QVERIFY(ParseEnvelope(
        Get(m_server.Port(), withPlus + "&password=" + Encoded(m_services[0].live.password)).body,
        plus));
    // The request is well formed and names no known account, so the code is 2 and not 1.
    QCOMPARE(plus.returnCode, 2);
    QByteArray blankName = "+" + Encoded(m_services[0].live.name); // " guestN": not the name either
    Parsed blank;
    QVERIFY(ParseEnvelope(Get(m_server.Port(), Api + "logon?username=" + blankName + "&password=" +
                                                   Encoded(m_services[0].live.password))
                              .body,
                          blank));
    QCOMPARE(blank.returnCode, 2);
    // The name with its digits written as escapes is the same name.
    QByteArray escaped = Api + "logon?username=%67uest" + m_services[0].live.name.mid(5) +
                         "&password=" + Encoded(m_services[0].live.password);
    Parsed same;
    // %67 is the letter "g", and mid(5) adds what follows "guest" in the issued name. After
    // decoding this is the live guest's name, so the logon succeeds.
    QVERIFY(ParseEnvelope(Get(m_server.Port(), escaped).body, same));
    QCOMPARE(same.returnCode, 0);
}

void tst_KelvoServer::bigKeysGetSixteenBitIds()
{
    // The import's id assignment, then the answer: a key beyond 16 bits never goes out as is.
    std::vector<Site> sites = {MakeSite(5'000'000'000, 7, 3, 3, "Big"),
                               MakeSite(17, 7, 3, 3.001, "Small")};
    // Works on the vector that is then given to Start, so it has to come first. It needs no
    // storage and is checked before FETCH_BACKEND can skip the row.
    QCOMPARE(kelvo::AssignWireIds(sites), std::size_t(0));
    FETCH_BACKEND();
    ServerFixture other;
    QVERIFY(other.Start(sites, {}, backend));
    const HttpAnswer answer = GroupAnswer(other, 7);
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    // The answer has the smaller key first, although the vector starts with "Big".
    QCOMPARE(parsed.titles, (QStringList{"Small", "Big"}));
    const auto locations = parsed.doc.select_nodes("kelvo/locations/location");
    // A key that fits into 16 bits keeps its own value as id.
    QCOMPARE(locations[0].node().child("id").text().as_int(), 17);
    const int big = locations[1].node().child("id").text().as_int();
    QVERIFY(big >= 1 && big <= 32767);
    // The id made up for the large key must not collide with the one that is already a real key.
    QVERIFY(big != 17);
}

void tst_KelvoServer::bigGroupIsStreamedChunked()
{
    std::vector<Site> sites;
    // Keys 1 to 3000 double as wire ids. The titles are all alike, so it is the ids that tell the
    // locations apart.
    for (int i = 1; i <= 3000; ++i)
        sites.push_back(MakeSite(i, 8, -30 + i * 0.001, 40, "Many"));
    FETCH_BACKEND();
    ServerFixture other;
    QVERIFY(other.Start(sites, {}, backend));
    const HttpAnswer answer = GroupAnswer(other, 8);
    QCOMPARE(answer.headers.value("transfer-encoding"), QByteArray("chunked"));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.returnCode, 0);
    QCOMPARE(parsed.titles.size(), 3000);
    const auto locations = parsed.doc.select_nodes("kelvo/locations/location");
    // The last location is the last site, so a stream that dropped or swapped its final part would
    // be noticed even if the count were right.
    QCOMPARE(locations[2999].node().child("id").text().as_int(), 3000);
}

// More sites in the area than an answer carries: the nearest 100,000, then the mark with the
// count of the area.
void tst_KelvoServer::areaIsCutAtItsLimit()
{
    std::vector<Site> sites;
    // Ten sites more than the limit, on a grid with steps of 0.0001 degrees: i = 317 lies at
    // latitude step 0 and longitude step 1, i = 100010 at steps 155 and 315. The whole grid spans
    // little more than 3 km each way, far inside the 50 miles asked for, so the cut comes from the
    // limit and not from the radius.
    for (int i = 1; i <= 100010; ++i)
        sites.push_back(MakeSite(i, 4, -30 + (i % 317) * 1e-4, 40 + (i / 317) * 1e-4, "S"));
    FETCH_BACKEND();
    ServerFixture other;
    QVERIFY(other.Start(sites, {}, backend));
    const Guest guest = other.IssueAndLogon();
    const HttpAnswer answer =
        Get(other.Port(), Api +
                              "GetLocationsInArea?latitude=-30&longitude=40&miles=50&groupid=4"
                              "&userid=" +
                              QByteArray::number(guest.userId) +
                              "&password=" + Encoded(guest.password));
    QCOMPARE(answer.headers.value("transfer-encoding"), QByteArray("chunked"));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.returnCode, 0);
    QCOMPARE(parsed.titles.size(), 100000);
    // The cut element gives the number of sites in the area, not the number sent or left out.
    QCOMPARE(parsed.doc.select_node("kelvo/cut").node().text().as_int(), 100010);
    // Nearest first, and the ten left out lie no nearer than the last one in.
    const auto locations = parsed.doc.select_nodes("kelvo/locations/location");
    // Distances are worked out anew from the sites' coordinates, so the order is checked without
    // relying on the answer.
    const auto distance = [](const Site& s) {
        return kelvo::DistanceFeet(-30, 40, s.latitude, s.longitude);
    };
    // One slot more than there are sites, so that a key can be used as the index directly; slot 0
    // stays false.
    std::vector<bool> in(sites.size() + 1, false);
    double last = 0;
    for (const auto& l : locations) {
        // The key element identifies a site here, because MakeSite gives wire id 1 to the keys
        // above 32767.
        const auto key = l.node().child("key").text().as_llong();
        // The range is tested before the lookup, which keeps an unexpected key from indexing
        // outside the vector. The last part fails if a site comes twice.
        QVERIFY(key >= 1 && key <= 100010 && !in[size_t(key)]);
        in[size_t(key)] = true;
        const double d = distance(sites[size_t(key - 1)]);
        // Two sites within the same whole foot may come in either order, say 100.9 before 100.2,
        // hence the foot of tolerance. `last` is the largest distance so far and not the previous
        // one, so small steps back cannot add up.
        QVERIFY(d >= last - 1.0); // ordered by whole feet
        last = std::max(last, d);
    }
    // The sites not marked are the ones left out. The same foot of tolerance applies, since the
    // cut can fall between sites of equal whole feet.
    for (const Site& s : sites)
        if (!in[size_t(s.key)])
            QVERIFY(distance(s) >= last - 1.0);
}

void tst_KelvoServer::accountsSurviveARestart()
{
    FETCH_SERVICE(service);
    ServerFixture& server = service->server;
    // The client logs on once per run; a restarted service must still know its guests.
    const Guest guest = server.IssueAndLogon();
    // This restarts the shared service, which later cases go on using. They ask for the port when
    // they need it instead of keeping an earlier value.
    QVERIFY(server.Restart());
    const HttpAnswer answer =
        Get(server.Port(), Api + "FindNear?latitude=10&longitude=20&feet=999&groupid=2&userid=" +
                               QByteArray::number(guest.userId) +
                               "&password=" + Encoded(guest.password));
    Parsed parsed;
    QVERIFY(ParseEnvelope(answer.body, parsed));
    QCOMPARE(parsed.returnCode, 0);
    QCOMPARE(parsed.titles, QStringList{"D999"});
}

// Over a real connection, where the header comes through the connection's own buffer.
void tst_KelvoServer::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    // The lines around the padding add 69 bytes, so this header has 9069 bytes against a limit of
    // 8192, and the next row's has 7069.
    QTest::newRow("header over 8 KiB")
        << ("GET /health HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(9000, 'a') + "\r\n\r\n")
        << 431;
    QTest::newRow("header just under 8 KiB")
        << ("GET /health HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(7000, 'a') + "\r\n\r\n")
        << 200;
    // The reader's other refusals are tst_serverparts' (kelvo::ReadRequest); here one shows that
    // a connection sends what the reader decided.
    QTest::newRow("POST") << ("POST /health HTTP/1.1\r\n" + host + "\r\n") << 405;
}

void tst_KelvoServer::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QCOMPARE(SendRaw(m_server.Port(), request).status, status);
}

// The requests send no Connection header, and in HTTP/1.1 that means the connection stays open.
void tst_KelvoServer::keepAliveServesSeveralRequests()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_server.Port());
    QVERIFY(socket.waitForConnected(5000));
    for (int i = 0; i < 3; ++i) {
        socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray data;
        HttpAnswer answer;
        // The comma expression appends what has arrived and then tries to parse it. The macro
        // repeats this while events are processed, so an answer that comes in pieces is put
        // together. `data` starts empty each round, which keeps the answers apart.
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
        // The blank line that ends a header is left out, so the server has to go on waiting for
        // the rest.
        socket->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // Sends the bytes now; otherwise they could sit in the socket's buffer until the event
        // loop runs.
        socket->flush();
        slow.push_back(std::move(socket));
    }
    // Five rounds of 200 ms make about one second, less than the 2.5 seconds of the request
    // time-out, so the slow requests are still open while the others are answered.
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

void tst_KelvoServer::handlerThatFailsAnswersAnInternalError()
{
    // The HTTP server alone, handed a handler: a handler's failure is the one request's
    // internal error, and the thread serves the next request.
    kelvo::ServerConfig config;
    // Port 0 lets the system choose a free one, which Port() reports after Bind.
    config.port = 0;
    // With a single thread the second request is served by the very thread on which the handler
    // failed.
    config.threads = 1;
    kelvo::HttpServer server(config);
    const auto bound = server.Bind();
    QVERIFY2(bound, bound.Error().c_str());
    // Start is not given the handler itself but a function that makes one, and making it may fail
    // as well.
    const auto started = server.Start([]() -> kelvo::Result<kelvo::RequestHandler> {
        return kelvo::RequestHandler(
            [](std::string_view target,
               const kelvo::RequestClient&) -> kelvo::Result<kelvo::Reply> {
                if (target == "/fail")
                    return kelvo::Fail("handler failed");
                kelvo::Reply reply;
                reply.contentType = "text/plain";
                // Echoing the target shows that the second answer belongs to the second request
                // and is not left over from the first.
                reply.body = std::string(target);
                return reply;
            });
    });
    QVERIFY2(started, started.Error().c_str());
    const HttpAnswer failed = Get(server.Port(), "/fail");
    // The failure reaches the client as an envelope with status 200. Its text is the general
    // "internal error"; the handler's own message "handler failed" does not appear in it.
    QCOMPARE(failed.status, 200);
    QCOMPARE(failed.body, QByteArray::fromStdString(kelvo::ErrorEnvelope(
                              kelvo::ReturnCode::InternalError, "internal error")));
    const HttpAnswer next = Get(server.Port(), "/next");
    QCOMPARE(next.status, 200);
    QCOMPARE(next.body, QByteArray("/next"));
}

void tst_KelvoServer::portAnotherServerHoldsIsRefused_data()
{
    QTest::addColumn<bool>("heldByKelvo");
    QTest::newRow("another program") << false;
    QTest::newRow("another kelvo-service") << true; // its acceptors share with SO_REUSEPORT
}

void tst_KelvoServer::portAnotherServerHoldsIsRefused()
{
    // Sharing the port would hand part of the other server's clients to this one.
    QFETCH(bool, heldByKelvo);
    // Both possible holders are declared at this level, so whichever one takes the port keeps it
    // until the end of the case.
    QTcpServer program;
    kelvo::ServerConfig config;
    config.threads = 2;
    std::optional<kelvo::HttpServer> kelvoHolder;
    if (heldByKelvo) {
        config.port = 0;
        kelvoHolder.emplace(config);
        // Bind alone is enough to hold the port; the holder is never started.
        QVERIFY(kelvoHolder->Bind());
        // The holder was built from the config while its port was still 0. The number it got goes
        // into the config for the second server.
        config.port = kelvoHolder->Port();
    } else {
        // listen is given no port, so the system chooses one.
        QVERIFY(program.listen(QHostAddress::LocalHost));
        config.port = program.serverPort();
    }
    kelvo::HttpServer server(config);
    const auto bound = server.Bind();
    QVERIFY(!bound);
    // Only the beginning is compared, because the reason after the last colon is left open. The
    // port in the message must be the one that was asked for.
    const std::string expected = "cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": ";
    QVERIFY2(bound.Error().starts_with(expected), bound.Error().c_str());
}

// Gives the cases a QCoreApplication, whose event loop the sockets and the waiting macros need,
// without requiring a display.
QTEST_GUILESS_MAIN(tst_KelvoServer)
#include "tst_kelvoserver.moc"
