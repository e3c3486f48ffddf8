// The offline cache against the real kelvo-service: an area downloaded from it answers every
// near question as the service's FindNear does, element by element (sites at the radius, ties,
// the poles, the antimeridian); the cache file that is damaged, of another version, not ours,
// in a read-only folder or on a full disk is refused or not written, with its reason, and the
// area answers that are cut, malformed or too long are read within bounds.

#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/LocationAnswer.h"
#include "service/NearRule.h"
#include "service/OfflineArea.h"
#include "service/OfflineCacheFile.h"
#include "service/OfflineSites.h"
#include "service/XmlDocument.h"

#include "common/DateTime.h"
#include "common/Message.h"
#include "common/NumberText.h"

#include "server/Geo.h"
#include "server/Near.h"

#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <random>
#include <span>

using namespace ulvane::offline;

namespace {

// One place around which sites are laid and areas downloaded. The name serves as the label of a
// test row; lat and lon are in degrees.
struct Centre
{
    const char* name;
    double lat, lon;
};

// Where the areas lie: an ordinary one, both poles, and across the 180th meridian.
constexpr Centre Centres[] = {
    {"carolina", 34.0, -81.0},
    {"north pole", 89.8, 20.0},
    {"south pole", -89.8, -60.0},
    {"antimeridian", 10.0, 179.95},
};

// Seventeen significant digits are enough for a double to come back unchanged when the text is
// read, so the service imports exactly the position computed here.
QByteArray coordinate(double v)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// A site list: 10^4 sites around the first centre, 500 around each other; pairs at the same
// place (the order among equals), sites just inside and outside 1000 feet of the probes, keys
// beyond the 16-bit ids.
struct SiteList
{
    QByteArray csv = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    // Keys start above 32767, and add only ever raises this, so a site added later has the higher
    // key.
    qint64 nextKey = 40000;
    // The seed is fixed, so a failure can be repeated with the same list.
    std::mt19937_64 random{26};

    // Appends one CSV row. Group 2 is the default because it is the group the FindNear requests
    // below ask for.
    void add(double lat, double lon, int group = 2)
    {
        const qint64 key = nextKey;
        // Steps of 1 to 3 leave gaps, so a key can't be mistaken for a row number.
        nextKey += 1 + static_cast<qint64>(random() % 3);
        // The fields vary with the key. Key 40000 is even and leaves remainder 1 when divided by
        // 3, so it gets the full picture address and "Speed camera"; key 40002 is divisible by 3
        // and has empty devkeys. The quoted description holds a comma, which the import must not
        // take for a field separator.
        csv += QByteArray::number(key) + ',' + QByteArray::number(group) + ',' + coordinate(lat) +
               ',' + coordinate(lon) + ",Site " + QByteArray::number(key) + ",\"about " +
               QByteArray::number(key) + ", with a comma\"," +
               (key % 2 ? QByteArray("s.jpg") : QByteArray("http://example.org/p.png")) + ',' +
               (key % 3 ? QByteArray("Speed camera") : QByteArray()) + '\n';
    }
    // Scatters count sites over a disc of the given radius in feet. The square root keeps the
    // density even over the disc; without it the sites would crowd towards the centre.
    void around(const Centre& c, int count, double feet)
    {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < count; ++i) {
            double lat = 0, lon = 0;
            kelvo::Destination(c.lat, c.lon, 360.0 * unit(random), feet * std::sqrt(unit(random)),
                               lat, lon);
            // Every fiftieth site goes to group 3: 200 of 10000, or 10 of 500. The minimum counts
            // in sameAnswersAsTheService allow for these.
            add(lat, lon, i % 50 == 0 ? 3 : 2);
            if (i % 200 == 0)
                add(lat, lon); // the same place again: only the key orders the two
        }
    }
};

// Probes: positions as the client sends them, each with sites placed about it at the radius.
std::vector<std::pair<float, float>> boundaryProbes()
{
    // One ordinary place, the poles, and the 180th meridian written with either sign. The last
    // lies just west of that meridian, so its circle reaches across it.
    return {{34.01f, -81.02f}, {90.0f, 0.0f},    {-90.0f, 0.0f},
            {10.0f, 180.0f},   {10.0f, -180.0f}, {10.001f, 179.999f}};
}

// The position as the service reads it: the float written as request text, then read as a double.
// Widening the float directly may give another value, as 34.01f is really about 34.0099983, and
// distances compared to the last bit would then differ. ReadDouble must succeed, since its result
// is dereferenced unchecked.
double sent(float v)
{
    return *ulvane::ReadDouble(ulvane::SingleText(v));
}

} // namespace

// Qt Test calls initTestCase first and skips the tests if it fails. Each slot ending in _data
// supplies the rows for the slot of the same name, which runs once per row. The tests share one
// folder and one running service, both set up in initTestCase.
class tst_OfflineCache final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nearRuleIsTheService_data();
    void nearRuleIsTheService();
    void sameAnswersAsTheService_data();
    void sameAnswersAsTheService();
    void areaMethodLimits_data();
    void areaMethodLimits();
    void cutAreaIsWholeOnlyWithinItsFarthestSite();
    void cacheFileRoundTrip();
    void unusableCacheFile_data();
    void unusableCacheFile();
    void cacheFileOnAFullDisk();
    void cacheInAReadOnlyFolderStillAnswers();
    void badAreaAnswers_data();
    void badAreaAnswers();

private:
    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed before it: the folder with the service's database
    // outlives this object.
    KelvoServiceProcess m_service;
};

// Builds the site list, imports it into a new database, starts the service on it and logs on. The
// order matters: the import has to finish before the service starts, and the service's address is
// known only once it runs.
void tst_OfflineCache::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Both folders point into the temporary one, so the user's own settings and cache are left
    // alone. cacheFileRoundTrip relies on the second when it checks DefaultCachePath.
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    qputenv("XDG_CACHE_HOME", m_dir.filePath("cache").toUtf8());
    // None of the tests expects a message to the user, so one that appears is reported as a
    // failure with its text.
    ulvane::SetMessageHandler([](const QString& text) { QFAIL(qPrintable(text)); });

    SiteList list;
    list.around(Centres[0], 10000, 25 * 5280.0);
    for (const Centre& c : std::span(Centres).subspan(1))
        list.around(c, 500, 10 * 5280.0);
    // About each probe, sites at distances on both sides of the boundary, and at its place.
    for (const auto& [lat, lon] : boundaryProbes()) {
        // Seven distances by five bearings put 35 sites about each probe. The five at 0 feet fall
        // at the probe itself and so tie in distance. The close steps around 1000.5 would show a
        // rule that rounds to whole feet differently from the service.
        for (double feet : {0.0, 999.5, 1000.0, 1000.49, 1000.5, 1000.51, 1001.0}) {
            for (double bearing : {0.0, 90.0, 180.0, 270.0, 33.0}) {
                double sLat = 0, sLon = 0;
                // Measured from sent(), the point the service will measure from; from the bare
                // float, the hundredths of a foot above would lose their meaning.
                kelvo::Destination(sent(lat), sent(lon), bearing, feet, sLat, sLon);
                list.add(sLat, sLon);
            }
        }
    }
    // The same place written with both signs of the meridian, so the two are equally far from any
    // probe but carry different longitudes.
    list.add(10.0, 180.0);
    list.add(10.0, -180.0);
    QFile csv(m_dir.filePath("sites.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(list.csv);
    csv.close();
    const QString db = m_dir.filePath("sites.sqlite");
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv.fileName()});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    // Port 0 lets the system pick a free port, so origin() can be asked only after the start.
    QVERIFY(m_service.start({"--listen", "127.0.0.1:0", "--db", db, "--threads", "2"}));
    // The address has to be in place before EnsureLogon, which logs on there. The other tests need
    // that logon for their requests, so the suite stops here without a user id.
    Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(m_service.origin());
    Globals::LogonDone = 0;
    Globals::EnsureLogon();
    QVERIFY(Globals::LogonUserID > 0);
}

// The copy of the rule gives the service's own distances, to the last bit, and the same verdict
// at the boundary.
void tst_OfflineCache::nearRuleIsTheService_data()
{
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    for (const Centre& c : Centres)
        QTest::newRow(c.name) << c.lat << c.lon;
}

// Draws 20000 points at up to 2000 feet, evenly by distance, so about half lie on either side of
// the 1000-foot radius and both verdicts are exercised.
void tst_OfflineCache::nearRuleIsTheService()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 20000; ++i) {
        double sLat = 0, sLon = 0;
        kelvo::Destination(lat, lon, 360 * unit(random), 2000 * unit(random), sLat, sLon);
        const double mine = ulvane::nearrule::DistanceFeet(lat, lon, sLat, sLon);
        const double theirs = kelvo::DistanceFeet(lat, lon, sLat, sLon);
        // The bytes are compared because QCOMPARE treats doubles as equal when they are merely
        // close, which would hide a difference in the last bits.
        QCOMPARE(std::memcmp(&mine, &theirs, sizeof mine), 0);
        QCOMPARE(ulvane::nearrule::NearDistanceFeet(lat, lon, 1000, sLat, sLon),
                 kelvo::NearDistanceFeet(lat, lon, 1000, sLat, sLon));
    }
}

void tst_OfflineCache::sameAnswersAsTheService_data()
{
    // The row carries the index, not the coordinates, because the expected site count and the
    // random seed depend on it too.
    QTest::addColumn<int>("centre");
    for (int i = 0; i < int(std::size(Centres)); ++i)
        QTest::newRow(Centres[i].name) << i;
}

// Downloads a 30-mile area, then puts each probe both to the area and to the service. Count, order
// and fields of the two answers must agree, and so must the single site that the proximity check
// receives.
void tst_OfflineCache::sameAnswersAsTheService()
{
    QFETCH(int, centre);
    const Centre& c = Centres[centre];
    const float cLat = static_cast<float>(c.lat);
    const float cLon = static_cast<float>(c.lon);
    const ulvane::FetchResult got =
        ulvane::FetchNow(Globals::AreaRequestURL(cLat, cLon, 30), XmlDocument::loadRules());
    QCOMPARE(got.outcome, ulvane::FetchOutcome::Ok);
    // The centre goes in as the service read it from the request, so both sides mean the same
    // circle.
    AreaReading reading = ReadAreaAnswer(got.body, sent(cLat), sent(cLon), 30);
    QVERIFY2(reading.area, qPrintable(reading.error));
    const Area& area = *reading.area;
    // A cut area would cover only part of its circle, and too many probes would be skipped below.
    QVERIFY(!area.cut);
    QCOMPARE(area.version, qint64(1));
    // Of the 10000 sites around the first centre, 200 are in group 3, which leaves 9800; of 500,
    // 10 are, which leaves 490. Repeated sites and those about the probes only add to this. The
    // check also guarantees that the area isn't empty, which the random choice below needs.
    QVERIFY(area.sites.size() >= (centre == 0 ? 9800u : 490u));

    // Probes near random sites, at the boundary probes, and at the area's edge.
    std::vector<std::pair<float, float>> probes;
    // Only the boundary probes that this area can answer are taken. The north pole, for example,
    // is 0.2 degrees or about 14 miles from the "north pole" centre, but far outside the other
    // areas.
    for (const auto& p : boundaryProbes())
        if (FindNearInArea(area, sent(p.first), sent(p.second), 1000).covered)
            probes.push_back(p);
    std::mt19937_64 random(centre + 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (probes.size() < 400) {
        const CachedSite& s = area.sites[random() % area.sites.size()];
        double lat = 0, lon = 0;
        // Up to 1200 feet from a site, so the site chosen is sometimes within the 1000-foot radius
        // and sometimes beyond it.
        kelvo::Destination(s.latitude, s.longitude, 360 * unit(random), 1200 * unit(random), lat,
                           lon);
        probes.emplace_back(static_cast<float>(lat), static_cast<float>(lon));
    }

    // These counts make sure at the end that the loop really compared answers, and that enough of
    // them held a site.
    int compared = 0, withSites = 0;
    for (const auto& [lat, lon] : probes) {
        const NearFromCache cached = FindNearInArea(area, sent(lat), sent(lon), 1000);
        // Not covered means that the area can't vouch for the whole circle around the probe, so
        // its answer says nothing to compare.
        if (!cached.covered)
            continue;
        ++compared;
        XmlDocument doc;
        doc.load(Globals::RequestURL(QStringLiteral("FindNear"),
                                     QStringLiteral("latitude=") + ulvane::SingleText(lat) +
                                         QStringLiteral("&longitude=") + ulvane::SingleText(lon) +
                                         QStringLiteral("&feet=1000&groupid=2")));
        // The value -1 marks a good answer here. The cast is needed because QCOMPARE wants both
        // sides of the same type.
        QCOMPARE(Globals::JudgeEnvelope(doc), int16_t(-1));
        const XmlNodeList nodes = doc.selectNodes(QStringLiteral("kelvo/locations/location"));
        const std::vector<NearCandidate> mine = NearAnswerInArea(area, sent(lat), sent(lon), 1000);
        const QString where = ulvane::SingleText(lat) + "," + ulvane::SingleText(lon);
        // The lengths have to match first, since the loop indexes mine by the position in the
        // service's list. Comparing by position also checks the order among sites at equal
        // distance.
        QVERIFY2(nodes.length() == int(mine.size()), qPrintable(where));
        for (int i = 0; i < nodes.length(); ++i) {
            const KelvoRecord theirs =
                Globals::ReadLocation(nodes.item(i), Globals::LocationFields::Near);
            const KelvoRecord ours = RecordOf(*mine[size_t(i)].site, mine[size_t(i)].distanceFeet);
            QVERIFY(theirs);
            QCOMPARE(ours->ID(), theirs->ID());
            QCOMPARE(ours->Latitude(), theirs->Latitude());
            QCOMPARE(ours->Longitude(), theirs->Longitude());
            QCOMPARE(ours->Distance(), theirs->Distance());
            QCOMPARE(ours->Title(), theirs->Title());
            QCOMPARE(ours->Desc(), theirs->Desc());
            QCOMPARE(ours->ImageURL(), theirs->ImageURL());
            QCOMPARE(ours->DevKeys(), theirs->DevKeys());
        }
        // What the proximity check is given: the last element, from either.
        const KelvoRecord last = Globals::FindNearLocation(lat, lon);
        // Both must find a site or both none; only then may the two be dereferenced.
        QCOMPARE(bool(cached.site), bool(last));
        if (last) {
            ++withSites;
            QCOMPARE(cached.site->ID(), last->ID());
            QCOMPARE(cached.site->Distance(), last->Distance());
        }
    }
    // Without these limits, a coverage rule that refused nearly everything would pass with nothing
    // compared.
    QVERIFY2(compared >= 350, qPrintable(QString::number(compared)));
    QVERIFY(withSites > 50);
}

// The rows sit on both sides of the limits: 0 and 51 miles are refused with code 1, 50 is
// accepted. The last row asks for a valid 5 miles, so its code 2 can only come from the logon.
void tst_OfflineCache::areaMethodLimits_data()
{
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<bool>("guest");
    QTest::addColumn<QString>("returnCode");
    const QString at = QStringLiteral("latitude=34&longitude=-81&groupid=2");
    QTest::newRow("0 miles") << at + "&miles=0" << true << "1";
    QTest::newRow("51 miles") << at + "&miles=51" << true << "1";
    QTest::newRow("not a number") << at + "&miles=ten" << true << "1";
    QTest::newRow("no miles") << at << true << "1";
    QTest::newRow("50 miles") << at + "&miles=50" << true << "0";
    QTest::newRow("failed logon") << at + "&miles=5" << false << "2";
}

// The service's rows for both backends are in tests/server; these are the client's view.
void tst_OfflineCache::areaMethodLimits()
{
    QFETCH(QString, parameters);
    QFETCH(bool, guest);
    QFETCH(QString, returnCode);
    // RequestURL supplies the logon made in initTestCase. For the failed logon the address is put
    // together by hand, with user 0 and a wrong password.
    const QString url = guest
                            ? Globals::RequestURL(QStringLiteral("GetLocationsInArea"), parameters)
                            : Globals::ServiceBaseURL + "GetLocationsInArea?" + parameters +
                                  "&userid=0&password=x&system=Ulvane!";
    XmlDocument doc;
    doc.load(url);
    QCOMPARE(doc.selectSingleNode("kelvo/@returncode").typedValue(), returnCode);
}

void tst_OfflineCache::cutAreaIsWholeOnlyWithinItsFarthestSite()
{
    // A scripted answer: three sites 1, 2 and 3 miles north of the centre, cut.
    QByteArray body = "<kelvo returncode=\"0\"><version>4</version><locations>";
    // Bearing 0 from the equator keeps the longitude at 0, so the sites lie at 5280, 10560 and
    // 15840 feet.
    for (int miles = 1; miles <= 3; ++miles) {
        double lat = 0, lon = 0;
        kelvo::Destination(0, 0, 0, miles * 5280.0, lat, lon);
        body += "<location><id>" + QByteArray::number(miles) + "</id><latitude>" + coordinate(lat) +
                "</latitude><longitude>0</longitude><key>" + QByteArray::number(miles) +
                "</key></location>";
    }
    body += "</locations><cut>7</cut></kelvo>";
    const AreaReading r = ReadAreaAnswer(body, 0, 0, 30);
    QVERIFY2(r.area, qPrintable(r.error));
    QVERIFY(r.area->cut);
    QCOMPARE(int(r.area->sites.size()), 3);
    // Once an answer is cut, sites may be missing from the farthest one outwards, even at its very
    // distance. The whole part therefore ends just short of it, here between 15838 and 15840 feet.
    QVERIFY(r.area->wholeFeet < 3 * 5280.0 && r.area->wholeFeet > 3 * 5280.0 - 2);
    QVERIFY(FindNearInArea(*r.area, 0.0, 0.0, 1000).covered);
    double lat = 0, lon = 0;
    // The probe is at 15312 feet, so its 1000-foot circle reaches 16312, past the whole part. A
    // site could be missing there, and the area must not claim to know.
    kelvo::Destination(0, 0, 0, 2.9 * 5280.0, lat, lon);
    QVERIFY(!FindNearInArea(*r.area, lat, lon, 1000).covered);
}

void tst_OfflineCache::cacheFileRoundTrip()
{
    Area area;
    area.origin = QStringLiteral("http://127.0.0.1:1");
    area.version = 9;
    area.latitude = 1.5;
    area.longitude = -2.25;
    area.miles = 30;
    area.fetchedAt = 1700000000;
    // The values are picked to be awkward to store: keys beyond 32 bits, a non-ASCII letter,
    // quotes and a semicolon that would break SQL put together as text, and null strings in some
    // optional fields.
    for (int i = 0; i < 3000; ++i)
        area.sites.push_back({1000000000000LL + i, i % 32767, 1.5 + i * 1e-5, -2.25 - i * 1e-7,
                              QStringLiteral("T %1 ü").arg(i), QStringLiteral("d'\"; DROP"),
                              QStringLiteral("i.png"), i % 2 ? QStringLiteral("k") : QString(),
                              i % 3 ? QStringLiteral("90,270") : QString()});
    // Prepare comes after the last site is added and before the area is written, here as in the
    // other tests.
    area.Prepare();
    // The two folders in this path don't exist yet, so the write has to create them.
    const QString path = m_dir.filePath("roundtrip/Ulvane/sites.sqlite");
    QCOMPARE(WriteCacheFile(path, area), std::nullopt);
    const CacheRead read = ReadCacheFile(path);
    QVERIFY2(read.area, qPrintable(read.error));
    const Area& back = *read.area;
    QCOMPARE(back.origin, area.origin);
    QCOMPARE(back.version, area.version);
    QCOMPARE(back.fetchedAt, area.fetchedAt);
    QCOMPARE(back.sites.size(), area.sites.size());
    for (size_t i = 0; i < back.sites.size(); ++i) {
        QCOMPARE(back.sites[i].key, area.sites[i].key);
        QCOMPARE(back.sites[i].latitude, area.sites[i].latitude);
        QCOMPARE(back.sites[i].longitude, area.sites[i].longitude);
        QCOMPARE(back.sites[i].title, area.sites[i].title);
        QCOMPARE(back.sites[i].description, area.sites[i].description);
        QCOMPARE(back.sites[i].devKeys, area.sites[i].devKeys);
        QCOMPARE(back.sites[i].direction, area.sites[i].direction);
    }
    QCOMPARE(DefaultCachePath(), m_dir.filePath("cache/Ulvane/sites.sqlite"));
}

// The kind selects the damage done to a good file; the reason is a piece of text that the refusal
// must contain.
void tst_OfflineCache::unusableCacheFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not SQLite") << "garbage"
                                << "damaged";
    QTest::newRow("another version") << "version"
                                     << "another version";
    QTest::newRow("another program's") << "foreign"
                                       << "not Ulvane's";
    QTest::newRow("sites missing") << "rows"
                                   << "damaged";
    QTest::newRow("pages overwritten") << "pages"
                                       << "damaged";
}

// Refused with its reason; the program goes on, and the next download puts a sound file in
// its place.
void tst_OfflineCache::unusableCacheFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath("sites.sqlite");
    Area area;
    area.miles = 30;
    area.version = 1;
    // Titles of 200 characters make 400,000 characters in all, so the file runs to many pages and
    // the overwriting below hits real content.
    for (int i = 0; i < 2000; ++i)
        area.sites.push_back({i + 1, i + 1, i * 1e-4, 0, QString(200, 'x'), {}, {}, {}, {}});
    area.Prepare();
    QCOMPARE(WriteCacheFile(path, area), std::nullopt);
    // Changes the file through plain SQLite, past the cache code, and closes it again before it is
    // read.
    const auto sql = [&](const char* text) {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    if (kind == "garbage") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(8192, 'z'));
    } else if (kind == "version") {
        sql("PRAGMA user_version=99");
    } else if (kind == "foreign") {
        sql("PRAGMA application_id=7");
    } else if (kind == "rows") {
        // Removes 1000 of the 2000 sites. The file remains a valid database, so SQLite alone
        // reports nothing wrong; the loss shows only against something recorded about the full
        // list.
        sql("DELETE FROM sites WHERE key % 2 = 0");
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The first 4096 bytes stay, with SQLite's header in them, so the file still looks like a
        // database and the damage lies in the pages behind.
        f.seek(4096);
        f.write(QByteArray(int(f.size() - 4096), '\xA5'));
    }
    const CacheRead read = ReadCacheFile(path);
    QVERIFY(!read.area);
    QVERIFY2(read.error.contains(reason), qPrintable(read.error));

    // The same file under the running cache: it says why, answers "none here", never blocks.
    OfflineSites::Options options;
    options.path = path;
    options.origin = QStringLiteral("http://127.0.0.1:1");
    OfflineSites sites(options);
    QSignalSpy idle(&sites, &OfflineSites::idle);
    // The wait runs the event loop until the file has been read, for at most ten seconds.
    QVERIFY(idle.wait(10000));
    // Checked before FindNear is called, because the state text changes with that question, as the
    // last check shows.
    QVERIFY2(sites.StateText().contains(reason), qPrintable(sites.StateText()));
    QVERIFY(!sites.FindNear(0.0f, 0.0f));
    QVERIFY(sites.StateText().startsWith("offline, no sites cached here"));

    // Written whole in its place.
    QCOMPARE(WriteCacheFile(path, area), std::nullopt);
    QVERIFY(ReadCacheFile(path).area);
}

void tst_OfflineCache::cacheFileOnAFullDisk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sites.sqlite");
    Area small;
    small.miles = 30;
    small.sites.push_back({1, 1, 0, 0, "kept", {}, {}, {}, {}});
    small.Prepare();
    QCOMPARE(WriteCacheFile(path, small), std::nullopt);
    // Nearly 20000 sites with titles of 300 characters come to about 6 MB, far above the limit set
    // below, so the write is bound to fail partway.
    Area big = small;
    for (int i = 2; i < 20000; ++i)
        big.sites.push_back({i, 1, i * 1e-5, 0, QString(300, 'y'), {}, {}, {}, {}});
    big.Prepare();

    // A file may grow to 256 KiB: as when the disk fills during the write.
    struct rlimit saved
    {
    };
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that WriteCacheFile can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = saved;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without privileges.
    low.rlim_cur = 256 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &low), 0);
    // The result is kept and checked only after limit and handler are restored. A failing QVERIFY
    // returns at once and would leave later tests with the low limit.
    const auto error = WriteCacheFile(path, big);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(error);
    QVERIFY2(error->contains("cannot write"), qPrintable(*error));
    const CacheRead read = ReadCacheFile(path);
    QVERIFY(read.area);
    QCOMPARE(int(read.area->sites.size()), 1); // what was there before, whole
    // Nor may a half-written file stay behind next to the cache.
    QVERIFY(!QFileInfo::exists(path + ".new"));
}

void tst_OfflineCache::cacheInAReadOnlyFolderStillAnswers()
{
    QTemporaryDir dir;
    // Read and execute without write: the folder can be entered and searched, but no file can be
    // created in it.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    OfflineSites::Options options;
    // Root writes into any folder: a file system that is read-only for everyone stands in.
    options.path =
        geteuid() == 0 ? QStringLiteral("/proc/self/sites.sqlite") : dir.filePath("sites.sqlite");
    options.origin = m_service.origin();
    // With this function the cache can build the request for an area and download it from the real
    // service.
    options.requestUrl = &Globals::AreaRequestURL;
    OfflineSites sites(options);
    QSignalSpy idle(&sites, &OfflineSites::idle);
    // This first idle has to be waited for separately, or the wait below could take it for the end
    // of the download.
    QVERIFY(idle.wait(10000)); // the file read: none
    sites.ServiceAnswered(34.0f, -81.0f);
    QVERIFY(idle.wait(30000));
    QVERIFY2(sites.StateText().contains("cannot write"), qPrintable(sites.StateText()));
    // The failed write costs only the file: the downloaded area stays in memory and can answer
    // questions.
    QVERIFY(sites.CurrentArea());
    QVERIFY(sites.CurrentArea()->sites.size() >= 9800);
    // Write permission is given back before dir goes out of scope and removes the folder.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void tst_OfflineCache::badAreaAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: read
    QTest::addColumn<int>("sites");
    QTest::addColumn<bool>("cut");
    // One complete element, used in the rows below so that a refusal can't be put down to a lack
    // of sites.
    const QByteArray site = "<location><id>1</id><latitude>1</latitude><longitude>2</longitude>"
                            "<key>5</key></location>";
    // The first site is complete, yet the whole answer is refused: a body that breaks off yields
    // no area at all, not a shorter one.
    QTest::newRow("cut off mid-element")
        << QByteArray("<kelvo returncode=\"0\"><version>1</version><locations>" + site +
                      "<location><id>2</id><lat")
        << "malformed" << 0 << false;
    QTest::newRow("not XML") << QByteArray("<html>oops") << "not the service's" << 0 << false;
    QTest::newRow("no version") << QByteArray("<kelvo returncode=\"0\"><locations>" + site +
                                              "</locations></kelvo>")
                                << "no list version" << 0 << false;
    QTest::newRow("not logged on")
        << QByteArray("<kelvo returncode=\"2\"/>") << "return code 2" << 0 << false;
    // An element without its key is passed over, and the good one beside it is still read.
    QTest::newRow("element without key")
        << QByteArray("<kelvo returncode=\"0\"><version>1</version><locations>" + site +
                      "<location><id>2</id><latitude>1</latitude><longitude>2</longitude>"
                      "</location></locations></kelvo>")
        << "" << 1 << false;
    QByteArray many = "<kelvo returncode=\"0\"><version>1</version><locations>";
    many.reserve(80 * 1000000);
    for (int i = 0; i < 1000000; ++i)
        many += "<location><id>1</id><latitude>1</latitude><longitude>2</longitude><key>" +
                QByteArray::number(i) + "</key></location>";
    many += "</locations></kelvo>";
    // The body has no cut element, but reading stops at MaxAreaSites and the area must then be
    // marked as cut, since sites were left out.
    QTest::newRow("10^6 elements") << many << "" << MaxAreaSites << true;
}

void tst_OfflineCache::badAreaAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(int, sites);
    QFETCH(bool, cut);
    // The centre 1, 2 is where the sites in these bodies lie, so none is out of the area.
    const AreaReading r = ReadAreaAnswer(body, 1, 2, 30);
    // An empty error text in the row means that the answer has to be read.
    if (!error.isEmpty()) {
        QVERIFY(!r.area);
        QVERIFY2(r.error.contains(error), qPrintable(r.error));
        // Only return code 2 may set notLoggedOn; the other refusals must leave it false.
        QCOMPARE(r.notLoggedOn, error.contains("code 2"));
        return;
    }
    QVERIFY2(r.area, qPrintable(r.error));
    QCOMPARE(int(r.area->sites.size()), sites);
    QCOMPARE(r.area->cut, cut);
}

// No display is needed, but the application object is, because the waits for idle run an event
// loop. The moc file is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_OfflineCache)
#include "tst_offlinecache.moc"
