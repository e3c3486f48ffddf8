// A running kelvo-service answers from the site list in its memory: an --import by another
// process reaches it (every instance, over PostgreSQL) without a restart, no answer ever mixes
// the old list and the new, and what it serves then is exactly what a scan of the new list
// gives, on both backends.

#include "server/Near.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <pugixml.hpp>

#include <random>

using kelvo::Site;

namespace {

const QByteArray Api = "/KelvoLocationService/location.asmx/";
// More than one page of a group's answer (512 rows a batch), so that a mix would show.
constexpr int GroupSize = 1500;

// `count` sites of group 2 around (10, 20), every one titled `prefix` and its key.
std::vector<Site> MakeList(const char* prefix, std::int64_t firstKey, int count, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-0.01, 0.01); // about a mile across
    std::vector<Site> sites;
    for (int i = 0; i < count; ++i) {
        Site s;
        s.key = firstKey + i;
        s.wireId = static_cast<int>(s.key);
        s.groupId = 2;
        s.latitude = 10.0 + offset(random);
        s.longitude = 20.0 + offset(random);
        s.title = (prefix + QByteArray::number(qint64(s.key))).toStdString();
        s.description.assign(1, 'd'); // not = "d": GCC 12 warns wrongly (-Wrestrict) there
        sites.push_back(std::move(s));
    }
    return sites;
}

QByteArray Csv(const std::vector<Site>& sites)
{
    QByteArray out = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    for (const Site& s : sites)
        out += QByteArray::number(qint64(s.key)) + ",2," + QByteArray::number(s.latitude, 'g', 17) +
               "," + QByteArray::number(s.longitude, 'g', 17) + "," + s.title.c_str() + "," +
               s.description.c_str() + ",,\n";
    return out;
}

struct Location
{
    QByteArray title;
    qint64 feet = -1;
    bool operator==(const Location&) const = default;
};

// The locations of an answer; nullopt when it is not a good one.
std::optional<std::vector<Location>> Locations(const HttpAnswer& http)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(http.body.constData(), http.body.size()) ||
        doc.select_node("kelvo/@returncode").attribute().as_int(-1) != 0)
        return std::nullopt;
    std::vector<Location> out;
    for (const auto& n : doc.select_nodes("kelvo/locations/location"))
        out.push_back(
            {n.node().child("title").text().get(), n.node().child("distance").text().as_llong(-1)});
    return out;
}

std::vector<Location> Scan(const std::vector<Site>& sites, double lat, double lon, double feet)
{
    std::vector<kelvo::NearSite> near;
    for (const Site& s : sites)
        if (const auto d = kelvo::NearDistanceFeet(lat, lon, feet, s.latitude, s.longitude); d >= 0)
            near.push_back({s, d});
    kelvo::SortNear(near);
    std::vector<Location> out;
    for (const auto& n : near)
        out.push_back({QByteArray::fromStdString(n.site.title), n.distanceFeet});
    return out;
}

QByteArray Credentials(const Guest& guest)
{
    return "&userid=" + QByteArray::number(guest.userId) + "&password=" + Encoded(guest.password);
}

HttpAnswer FindNear(quint16 port, const Guest& guest, double lat, double lon)
{
    return Get(port, Api + "FindNear?latitude=" + QByteArray::number(lat, 'g', 17) +
                         "&longitude=" + QByteArray::number(lon, 'g', 17) + "&feet=1000&groupid=2" +
                         Credentials(guest));
}

// Which list a group answer comes from: "old" or "new" when every row is of that list and the
// count is that list's; otherwise what went wrong.
QByteArray ListOf(const HttpAnswer& http, int oldCount, int newCount)
{
    const auto rows = Locations(http);
    if (!rows)
        return "a failed answer: " + http.body.left(300);
    const auto all = [&](const char* prefix) {
        return std::all_of(rows->begin(), rows->end(),
                           [&](const Location& l) { return l.title.startsWith(prefix); });
    };
    const int count = static_cast<int>(rows->size());
    if (count == oldCount && all("old"))
        return "old";
    if (count == newCount && all("new"))
        return "new";
    return "a mix of " + QByteArray::number(count) + " rows";
}

} // namespace

class tst_LiveSites final : public QObject
{
    Q_OBJECT

private slots:
    void importReachesRunningServers_data();
    void importReachesRunningServers();
};

void tst_LiveSites::importReachesRunningServers_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<int>("instances");
    QTest::newRow("sqlite") << Backend::Sqlite << 1;
    QTest::newRow("postgis, two instances") << Backend::Postgis << 2;
}

void tst_LiveSites::importReachesRunningServers()
{
    QFETCH(Backend, backend);
    QFETCH(int, instances);
    if (backend == Backend::Postgis && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);

    const std::vector<Site> before = MakeList("old", 1, GroupSize, 1);
    // Other keys, places and a different count: any mix would show in a group's answer.
    const std::vector<Site> after = MakeList("new", 100000, GroupSize + 77, 2);

    ServerFixture first;
    QVERIFY(first.Start(before, {}, backend));
    std::vector<std::unique_ptr<ServerFixture>> servers;
    for (int i = 1; i < instances; ++i) {
        servers.push_back(std::make_unique<ServerFixture>());
        QVERIFY(servers.back()->StartBeside(first));
    }
    std::vector<quint16> ports{first.Port()};
    for (const auto& s : servers)
        ports.push_back(s->Port());
    const Guest guest = first.IssueAndLogon(); // a PostgreSQL guest serves on every instance
    QVERIFY(guest.userId > 0);
    const QByteArray group = Api + "GetLocationsByGroup?groupid=2" + Credentials(guest);
    for (quint16 port : ports)
        QCOMPARE(ListOf(Get(port, group), GroupSize, GroupSize + 77), QByteArray("old"));

    QFile csv(first.Dir() + QStringLiteral("/after.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(Csv(after));
    csv.close();
    QProcess import;
    import.start(KelvoServiceProcess::binary(),
                 {"--db", QString::fromStdString(first.DbTarget()), "--import", csv.fileName()});
    QVERIFY(import.waitForStarted());

    // Before, while and after the import commits, every answer is of one list; each instance
    // turns to the new one without a restart (generously timed for slow sanitized builds).
    std::vector<bool> turned(ports.size(), false);
    QDeadlineTimer deadline(30000);
    while (std::find(turned.begin(), turned.end(), false) != turned.end() &&
           !deadline.hasExpired()) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const QByteArray list = ListOf(Get(ports[i], group), GroupSize, GroupSize + 77);
            QVERIFY2(list == "old" || list == "new", list.constData());
            QVERIFY2(!turned[i] || list == "new", "an instance went back to the old list");
            turned[i] = list == "new";
        }
        QTest::qWait(20);
    }
    QVERIFY(import.state() == QProcess::NotRunning || import.waitForFinished(30000));
    QVERIFY2(import.exitCode() == 0, import.readAllStandardError().constData());
    QVERIFY2(std::find(turned.begin(), turned.end(), false) == turned.end(),
             "an instance still serves the old list");

    // What is served is exactly the new list's answer: same sites, feet and order.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> offset(-0.012, 0.012);
    for (int i = 0; i < 60; ++i) {
        const double lat = 10.0 + offset(random), lon = 20.0 + offset(random);
        const auto expected = Scan(after, lat, lon, 1000.0);
        for (quint16 port : ports) {
            const auto served = Locations(FindNear(port, guest, lat, lon));
            QVERIFY(served);
            QVERIFY2(*served == expected, qPrintable(QStringLiteral("at %1, %2: %3 sites, not %4")
                                                         .arg(lat, 0, 'g', 17)
                                                         .arg(lon, 0, 'g', 17)
                                                         .arg(served->size())
                                                         .arg(expected.size())));
        }
    }
}

QTEST_GUILESS_MAIN(tst_LiveSites)
#include "tst_livesites.moc"
