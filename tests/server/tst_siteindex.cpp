// The in-memory site index against the exact rule: every near answer must be what a scan of
// every site with Geo's distance gives (same sites, feet, order), on random lists and at the
// edges (999/1000/1001 ft, the poles, the 180th meridian); a group pages out whole, by key. The
// random lists go through a SQLite database too: the list a server loads from its rows gives the
// same answers, down to the bytes of the service's FindNear answer written from it and from the
// scan; so does the index read back from its image. A damaged image is refused, never followed
// out of bounds. A checked-in image (tests/server/data) pins the stored layout: it must read back
// to its checked-in answers, and its sites must build to exactly its bytes; an image of another
// format version or byte order is refused, and the list is read from its rows instead.

#include "server/Accounts.h"
#include "server/Geo.h"
#include "server/Handlers.h"
#include "server/LiveSites.h"
#include "server/SiteIndex.h"
#include "server/SiteIndexImage.h"
#include "server/Storage.h"
#include "server/Wire.h"
#include "tests/server/ExactScan.h"
#include "tests/server/data/SiteIndexFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <random>

using kelvo::NearSite;
using kelvo::Site;
using kelvo::SiteIndex;

namespace {

// Bounds in degrees for the random positions. The distributions draw from the minimum up to but
// not including the maximum and need minimum <= maximum, so a box can't wrap over the 180th
// meridian; the rows below take one side of it at a time.
struct Region
{
    double minLat, maxLat, minLon, maxLon;
};

std::shared_ptr<const SiteIndex> Build(const std::vector<Site>& sites)
{
    SiteIndex::Builder builder;
    builder.Reserve(sites.size());
    for (const Site& s : sites)
        builder.Add(s);
    return builder.Finish();
}

// Puts all compared fields of a site into one line. 17 significant digits tell any two different
// doubles apart, so a coordinate that changed in its last bit on the way through the image or the
// database shows up. The four texts go in through a single arg call, so a "%7" that happens to
// stand in a random title is not taken for a place marker.
QString Describe(const Site& s)
{
    return QStringLiteral("%1 g%2 w%3 %4,%5 [%6|%7|%8|%9]")
        .arg(s.key)
        .arg(s.groupId)
        .arg(s.wireId)
        .arg(s.latitude, 0, 'g', 17)
        .arg(s.longitude, 0, 'g', 17)
        .arg(QString::fromStdString(s.title), QString::fromStdString(s.description),
             QString::fromStdString(s.imageName), QString::fromStdString(s.devKeys));
}

// One string per site with its distance in front, in answer order. Comparing two such lists checks
// sites, feet and order at once, and a failed QCOMPARE names the first index that differs.
QStringList Describe(const std::vector<NearSite>& near)
{
    QStringList out;
    for (const NearSite& n : near)
        out << QString::number(n.distanceFeet) + " ft " + Describe(n.site);
    return out;
}

QByteArray FixtureFile(const char* name)
{
    QFile file(QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR"))
                   .filePath(QStringLiteral("tests/server/data/") + QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return file.readAll();
}

std::string CheckedInImage()
{
    return FixtureFile("site-index.bin").toStdString();
}

// The fixture's answers from `index`, a group's sites taken a few at a time as pages are.
QStringList FixtureAnswers(const SiteIndex& index)
{
    const std::string text = kelvo::fixture::SiteIndexAnswers(
        [&](const kelvo::fixture::NearQuery& q) {
            return index.FindNear(q.latitude, q.longitude, q.feet, q.groupId);
        },
        [&](std::int64_t group) {
            std::vector<Site> all;
            for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
                const auto page = index.GroupBatch(group, after, 4);
                all.insert(all.end(), page.begin(), page.end());
                if (page.size() < 4)
                    return all;
                after = page.back().key;
            }
        });
    return QString::fromStdString(text).split('\n');
}

// The first line where the answers differ, or an empty text.
QString FirstDifference(const QStringList& actual, const QStringList& expected)
{
    for (qsizetype i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        const QString a = actual.value(i, QStringLiteral("(none)"));
        const QString e = expected.value(i, QStringLiteral("(none)"));
        if (a != e)
            return QStringLiteral("line %1:\n   actual: %2\n expected: %3").arg(i + 1).arg(a, e);
    }
    return {};
}

std::string RandomText(std::mt19937_64& random)
{
    // Up to 300 bytes, so that some lengths need two bytes of their own; any byte may appear.
    std::uniform_int_distribution<int> shortText(0, 20), longText(100, 300), byte(0, 255);
    // Seven texts in eight are 0 to 20 bytes long, the eighth 100 to 300. That averages about 34
    // bytes, so a list of 20000 sites with four texts each stays small while long texts still
    // occur often.
    std::string text(static_cast<std::size_t>(random() % 8 ? shortText(random) : longText(random)),
                     '\0');
    // The standard integer distributions are not defined for char, so the byte is drawn as an int
    // from 0 to 255 and then cast.
    for (char& c : text)
        c = static_cast<char>(byte(random));
    return text;
}

// The same sites in a SQLite database, stored without an image: the queries of the list a
// server loads from its rows.
struct LoadedQueries
{
    QTemporaryDir dir;
    std::unique_ptr<kelvo::Storage> storage;
    std::unique_ptr<kelvo::LiveSites> live;
    std::unique_ptr<kelvo::SiteQueries> loaded;

    bool Open(const std::vector<Site>& sites)
    {
        auto opened = kelvo::OpenStorage(dir.filePath("sites.sqlite").toStdString());
        if (!opened || !(*opened)->ReplaceSites(sites, {}))
            return false;
        storage = std::move(*opened);
        auto started = kelvo::LiveSites::Start(*storage, [](const std::string&) {});
        if (!started)
            return false;
        live = std::move(*started);
        loaded = live->Queries();
        return true;
    }
};

} // namespace

// Needed for Region to be a column type of a data-driven test. The macro specializes a Qt template
// and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Region)

class tst_SiteIndex final : public QObject
{
    Q_OBJECT

private slots:
    void sameAsTheExactRule_data();
    void sameAsTheExactRule();
    void sameAnswerBytesAsTheExactScan();
    void edges_data();
    void edges();
    void groupPagesByKey();
    void emptyList();
    void damagedImageRefused();
    void checkedInImageAnswers();
    void builderWritesTheCheckedInImage();
    void otherImagesReadFromTheRows_data();
    void otherImagesReadFromTheRows();
};

void tst_SiteIndex::sameAsTheExactRule_data()
{
    QTest::addColumn<Region>("region");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("feet");

    // The sites are spread over roughly 73000 by 51000 ft. With three groups that leaves about
    // five or six sites of one group within 1000 ft of a point inside the region. The next row
    // starts from the same seed, so it has the same sites and only a smaller radius.
    QTest::newRow("city, 1000 ft") << Region{45.4, 45.6, -122.8, -122.6} << 20000 << 1000.0;
    QTest::newRow("city, 1 ft") << Region{45.4, 45.6, -122.8, -122.6} << 20000 << 1.0;
    // 5 miles of 5280 ft are 26400 ft; the 528000 ft of the last row are 100 miles in the same
    // way.
    QTest::newRow("country, 5 miles") << Region{25, 49, -124, -67} << 20000 << 26400.0;
    // 0.01 degrees of latitude are about 3650 ft, so many of the 1000 ft circles reach over the
    // pole, where sites close to each other can have any two longitudes.
    QTest::newRow("north pole") << Region{89.99, 90, -180, 180} << 5000 << 1000.0;
    QTest::newRow("south pole") << Region{-90, -89.99, -180, 180} << 5000 << 3000.0;
    // The sites lie on one side of the meridian, but a query placed up to 2400 ft from a site can
    // land on the other side and must still find them. The next row mirrors this.
    QTest::newRow("180th meridian") << Region{-0.05, 0.05, 179.99, 180} << 5000 << 2000.0;
    QTest::newRow("-180th meridian") << Region{-0.05, 0.05, -180, -179.99} << 5000 << 2000.0;
    QTest::newRow("whole globe, 100 miles") << Region{-90, 90, -180, 180} << 20000 << 528000.0;
}

void tst_SiteIndex::sameAsTheExactRule()
{
    QFETCH(Region, region);
    QFETCH(int, count);
    QFETCH(double, feet);

    std::mt19937_64 random(QTest::currentDataTag()[0] + count);
    std::uniform_real_distribution<double> lat(region.minLat, region.maxLat);
    std::uniform_real_distribution<double> lon(region.minLon, region.maxLon);
    std::uniform_int_distribution<std::int64_t> group(1, 3);
    std::uniform_int_distribution<int> wire(1, 32767);
    std::vector<Site> sites(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < sites.size(); ++i) {
        Site& s = sites[i];
        s.key = static_cast<std::int64_t>(i) * 7919 + 1; // not the order they are added in
        s.wireId = wire(random);
        s.groupId = group(random);
        s.latitude = lat(random);
        s.longitude = lon(random);
        s.title = RandomText(random);
        s.description = RandomText(random);
        s.imageName = RandomText(random);
        s.devKeys = RandomText(random);
    }
    const auto index = Build(sites);
    QCOMPARE(index->Size(), sites.size());
    std::string image;
    index->AppendImage(image);
    const auto fromImage = SiteIndex::FromImage(std::move(image));
    QVERIFY2(fromImage, fromImage ? "" : fromImage.Error().c_str());
    LoadedQueries list;
    QVERIFY(list.Open(sites));

    // Half the queries at a site, the other half anywhere around the region.
    std::uniform_int_distribution<std::size_t> pick(0, sites.size() - 1);
    std::uniform_real_distribution<double> bearing(0, 360), along(0, feet * 1.2);
    int found = 0;
    for (int q = 0; q < 400; ++q) {
        double qLat = lat(random), qLon = lon(random);
        if (q % 2 == 0) {
            const Site& s = sites[pick(random)];
            kelvo::Destination(s.latitude, s.longitude, bearing(random), along(random), qLat, qLon);
        }
        const std::int64_t g = group(random);
        const auto expected = ExactScan(sites, qLat, qLon, feet, g);
        found += static_cast<int>(expected.size());
        for (const auto& [what, actual] :
             {std::pair{"index", index->FindNear(qLat, qLon, feet, g)},
              std::pair{"image", (*fromImage)->FindNear(qLat, qLon, feet, g)},
              std::pair{"loaded", NearOf(*list.loaded, qLat, qLon, feet, g)}})
            if (Describe(actual) != Describe(expected)) {
                qWarning("%s: query %.17g,%.17g %g ft group %lld", what, qLat, qLon, feet,
                         static_cast<long long>(g));
                QCOMPARE(Describe(actual), Describe(expected));
            }
    }
    QVERIFY2(found > 0, "the queries found nothing: they do not test the index");
}

void tst_SiteIndex::sameAnswerBytesAsTheExactScan()
{
    // A small area, so that answers hold several sites; some share a position (ties by key).
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> lat(45.40, 45.41), lon(-122.70, -122.69);
    std::uniform_int_distribution<std::int64_t> group(1, 2);
    std::vector<Site> sites(600);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        Site& s = sites[i];
        s.key = static_cast<std::int64_t>(i) * 104729 + 3;
        s.wireId = static_cast<int>(i % 32767) + 1;
        s.groupId = group(random);
        s.latitude = i % 5 == 4 ? sites[i - 1].latitude : lat(random);
        s.longitude = i % 5 == 4 ? sites[i - 1].longitude : lon(random);
        s.title = RandomText(random);
        s.description = RandomText(random);
        // A picture of this server's (its name percent-encoded), a web URL kept as it is.
        s.imageName = i % 3 == 0 ? "HTTPS://example.org/" + RandomText(random) : RandomText(random);
        s.devKeys = RandomText(random);
    }
    LoadedQueries list;
    QVERIFY(list.Open(sites));
    ScanQueries scan(sites);

    kelvo::LocalAccounts accounts({}, {});
    const auto guest = accounts.Issue();
    QVERIFY(guest && guest->account);
    QVERIFY(*accounts.Logon(guest->account->name, guest->account->password));
    const kelvo::ServiceContext context{
        accounts, list.dir.path().toStdString(), "http://h&o:80", nullptr, {}, {}};
    const std::string credentials = "&userid=" + std::to_string(guest->account->id) +
                                    "&password=" + kelvo::PercentEncode(guest->account->password);

    std::uniform_int_distribution<std::size_t> pick(0, sites.size() - 1);
    std::uniform_real_distribution<double> bearing(0, 360), along(0, 1500);
    const double radii[] = {1, 300, 1000, 5000};
    int locations = 0;
    for (int q = 0; q < 200; ++q) {
        double qLat = 0, qLon = 0;
        const Site& near = sites[pick(random)];
        kelvo::Destination(near.latitude, near.longitude, bearing(random), along(random), qLat,
                           qLon);
        const std::string target =
            "/KelvoLocationService/location.asmx/FindNear?latitude=" + kelvo::DoubleText(qLat) +
            "&longitude=" + kelvo::DoubleText(qLon) + "&feet=" + kelvo::DoubleText(radii[q % 4]) +
            "&groupid=" + std::to_string(group(random)) + credentials;
        const kelvo::Reply fromScan = kelvo::Answer(context, scan, target);
        const kelvo::Reply fromLoaded = kelvo::Answer(context, *list.loaded, target);
        QVERIFY2(fromScan.body.find("returncode=\"0\"") != std::string::npos,
                 fromScan.body.c_str());
        QCOMPARE(QByteArray::fromStdString(fromLoaded.body),
                 QByteArray::fromStdString(fromScan.body));
        for (std::size_t at = 0; (at = fromLoaded.body.find("<location>", at)) != std::string::npos;
             ++at)
            ++locations;
    }
    QVERIFY2(locations > 400, "the answers hold few sites: they compare little");
}

void tst_SiteIndex::edges_data()
{
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("feet");
    QTest::addColumn<QStringList>("titles"); // the answer, farthest first

    // The radius includes its own limit: asked for 999 ft, the site 1000 ft away is out; asked for
    // 1000 ft, it is in.
    QTest::newRow("999 ft") << 10.0 << 20.0 << 999.0 << QStringList{"D999"};
    QTest::newRow("1000 ft") << 10.0 << 20.0 << 1000.0 << QStringList{"D1000", "D999"};
    QTest::newRow("1001 ft") << 10.0 << 20.0 << 1001.0 << QStringList{"D1001", "D1000", "D999"};
    // Longitudes 45 and -135 are half a turn apart, yet from latitude 89.999 the way over the pole
    // is 0.002 degrees, about 730 ft. NP1 lies on the query point itself.
    QTest::newRow("across the north pole") << 89.999 << 45.0 << 1000.0 << QStringList{"NP2", "NP1"};
    QTest::newRow("at the south pole") << -90.0 << 0.0 << 1000.0 << QStringList{"SP1"};
    // AE is 0.0004 degrees away, about 146 ft, and AW 0.0006 across the meridian, about 219 ft, so
    // AW comes first. The next row asks from the other side, and the order turns round.
    QTest::newRow("180 from the east") << 0.5 << 179.9999 << 1000.0 << QStringList{"AW", "AE"};
    QTest::newRow("180 from the west") << 0.5 << -179.999 << 1000.0 << QStringList{"AE", "AW"};
    QTest::newRow("on 180") << -0.5 << 180.0 << 1000.0 << QStringList{"M180"};
    QTest::newRow("on -180, the site at 180") << -0.5 << -180.0 << 1000.0 << QStringList{"M180"};
    QTest::newRow("nothing near") << -40.0 << 20.0 << 1000.0 << QStringList{};
}

void tst_SiteIndex::edges()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    QFETCH(double, feet);
    QFETCH(QStringList, titles);

    std::vector<Site> sites;
    const auto add = [&](double siteLat, double siteLon, const char* title) {
        Site s;
        s.key = static_cast<std::int64_t>(sites.size()) + 1;
        s.wireId = static_cast<int>(s.key);
        s.groupId = 2;
        s.latitude = siteLat;
        s.longitude = siteLon;
        s.title = title;
        sites.push_back(s);
    };
    const auto at = [&](double bearing, double distance, const char* title) {
        double siteLat = 0, siteLon = 0;
        kelvo::Destination(10, 20, bearing, distance, siteLat, siteLon);
        add(siteLat, siteLon, title);
    };
    at(0, 999, "D999");
    at(120, 1000, "D1000");
    at(240, 1001, "D1001");
    add(89.999, 45, "NP1");
    add(89.999, -135, "NP2");
    add(-89.9995, 77, "SP1");
    add(0.5, 179.9995, "AE");
    add(0.5, -179.9995, "AW");
    add(-0.5, 180, "M180");
    const auto index = Build(sites);

    const auto actual = index->FindNear(lat, lon, feet, 2);
    QStringList actualTitles;
    for (const NearSite& n : actual)
        actualTitles << QString::fromStdString(n.site.title);
    QCOMPARE(actualTitles, titles);
    QCOMPARE(Describe(actual), Describe(ExactScan(sites, lat, lon, feet, 2)));
    QVERIFY(index->FindNear(lat, lon, feet, 3).empty());
}

void tst_SiteIndex::groupPagesByKey()
{
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> key(1, std::numeric_limits<std::int64_t>::max());
    // Groups -1 and 0 are ordinary groups here. The loop below also asks for -2 and 3, which no
    // site has, and expects an empty page.
    std::uniform_int_distribution<std::int64_t> group(-1, 2);
    std::vector<Site> sites(3000);
    for (Site& s : sites) {
        s.key = key(random);
        s.groupId = group(random);
        s.title = std::to_string(s.key);
    }
    const auto index = Build(sites);
    for (std::int64_t g = -2; g <= 3; ++g) {
        std::vector<std::int64_t> expected, actual;
        for (const Site& s : sites)
            if (s.groupId == g)
                expected.push_back(s.key);
        std::sort(expected.begin(), expected.end());
        // The start is exclusive, and all keys are at least 1, so the lowest value skips none of
        // them.
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            const auto batch = index->GroupBatch(g, after, 7);
            for (const Site& s : batch) {
                QCOMPARE(s.groupId, g);
                QCOMPARE(s.title, std::to_string(s.key));
                actual.push_back(s.key);
            }
            // A short batch is the last one. If the group's size is a multiple of 7, one more,
            // empty batch ends the loop, so back() is reached only with a full batch. A group of
            // 750 takes 107 full batches and one of a single site.
            if (batch.size() < 7)
                break;
            after = batch.back().key;
        }
        // The keys are collected as they came, without sorting, so a site skipped or repeated
        // between two batches, or out of order, makes the lists differ.
        QCOMPARE(actual, expected);
    }
}

void tst_SiteIndex::emptyList()
{
    const auto index = SiteIndex::Builder().Finish();
    QCOMPARE(index->Size(), std::size_t(0));
    QVERIFY(index->FindNear(10, 20, 1000, 2).empty());
    QVERIFY(index->GroupBatch(2, 0, 10).empty());
    std::string image;
    index->AppendImage(image);
    const auto loaded = SiteIndex::FromImage(image);
    QVERIFY(loaded);
    QVERIFY((*loaded)->FindNear(10, 20, 1000, 2).empty());
}

// Every byte of a small image changed in turn, and every shorter image: each is refused, or
// loads an index whose every query stays inside it (the sanitized run checks the reads).
void tst_SiteIndex::damagedImageRefused()
{
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> lat(45.49, 45.51), lon(-122.71, -122.69);
    std::vector<Site> sites(40);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        sites[i].key = static_cast<std::int64_t>(i) + 1;
        sites[i].groupId = static_cast<std::int64_t>(i % 2) + 1;
        sites[i].latitude = lat(random);
        sites[i].longitude = lon(random);
        sites[i].title = std::string(i * 5, 't'); // some lengths take two bytes
        sites[i].devKeys = std::string(1, 'k');
    }
    std::string image;
    Build(sites)->AppendImage(image);
    QVERIFY(SiteIndex::FromImage(image));

    const auto exercise = [&](const SiteIndex& index) {
        std::vector<SiteIndex::Hit> hits;
        std::size_t bytes = 0;
        for (const Site& s : sites) {
            index.FindNearHits(s.latitude, s.longitude, 3000, s.groupId, hits);
            for (const auto& hit : hits)
                bytes += index.ViewAt(hit.site).title.size();
        }
        for (std::int64_t g = 1; g <= 2; ++g)
            for (const Site& s : index.GroupBatch(g, std::numeric_limits<std::int64_t>::min(), 100))
                bytes += s.title.size() + s.description.size();
        return bytes;
    };
    for (std::size_t n = 0; n < image.size(); ++n)
        QVERIFY2(!SiteIndex::FromImage(image.substr(0, n)), qPrintable(QString::number(n)));
    int refused = 0;
    for (std::size_t at = 0; at < image.size(); ++at) {
        for (const int flip : {0x01, 0x10, 0x80, 0xff}) {
            std::string damaged = image;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            const auto loaded = SiteIndex::FromImage(std::move(damaged));
            if (!loaded) {
                ++refused;
                continue;
            }
            QVERIFY(exercise(**loaded) < image.size() * sites.size());
        }
    }
    QVERIFY(refused > 0);
}

// The checked-in image read as it lies gives the answers checked in beside it (which come from
// the exact rule, not from an index): a reader that takes a field from another place fails here.
void tst_SiteIndex::checkedInImageAnswers()
{
    const auto index = SiteIndex::FromImage(CheckedInImage());
    QVERIFY2(index, index ? "" : index.Error().c_str());
    QCOMPARE((*index)->Size(), kelvo::fixture::SiteIndexSites().size());
    const QStringList expected = QString::fromUtf8(FixtureFile("site-index.answers")).split('\n');
    QVERIFY(expected.size() > 100);
    const QString difference = FirstDifference(FixtureAnswers(**index), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The fixture's sites build to the checked-in image byte for byte: a change of the stored layout
// (a field moved, an array added, another order) fails here even when the reader follows it.
void tst_SiteIndex::builderWritesTheCheckedInImage()
{
    const std::string expected = CheckedInImage();
    std::string image;
    Build(kelvo::fixture::SiteIndexSites())->AppendImage(image);
    QCOMPARE(image.size(), expected.size());
    const auto differ = std::mismatch(image.begin(), image.end(), expected.begin());
    QVERIFY2(differ.first == image.end(),
             qPrintable(QStringLiteral("the first byte that differs is at %1 of %2")
                            .arg(differ.first - image.begin())
                            .arg(image.size())));
}

void tst_SiteIndex::otherImagesReadFromTheRows_data()
{
    QTest::addColumn<int>("offset"); // where four bytes of the checked-in image's header change
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("another format version")
        << 16 << quint32(kelvo::SiteIndexImage::FormatVersion + 1)
        << QStringLiteral(
               "site index image: format version %1, where this service reads version %2")
               .arg(kelvo::SiteIndexImage::FormatVersion + 1)
               .arg(kelvo::SiteIndexImage::FormatVersion);
    QTest::newRow("an older format version")
        << 16 << quint32(1)
        << QStringLiteral("site index image: format version 1, where this service reads version %1")
               .arg(kelvo::SiteIndexImage::FormatVersion);
    QTest::newRow("another byte order") << 20 << quint32(0x04030201)
                                        << QStringLiteral("site index image: written on a machine "
                                                          "of another byte order");
    QTest::newRow("not an image") << 0 << quint32(0x21212121)
                                  << QStringLiteral("site index image: not one");
    QTest::newRow("a site more than it holds")
        << 24 << quint32(kelvo::fixture::SiteIndexSites().size() + 1)
        << QStringLiteral("site index image: its size does not match its sites");
}

// An image this service does not read is refused with its reason, and the list comes from its
// rows, as when the image is missing or cut short.
void tst_SiteIndex::otherImagesReadFromTheRows()
{
    QFETCH(int, offset);
    QFETCH(quint32, value);
    QFETCH(QString, refusal);

    std::string image = CheckedInImage();
    std::memcpy(image.data() + offset, &value, sizeof value);
    const auto refused = SiteIndex::FromImage(image);
    QVERIFY(!refused);
    QCOMPARE(QString::fromStdString(refused.Error()), refusal);

    const auto sites = kelvo::fixture::SiteIndexSites();
    int rowsRead = 0;
    auto copy = kelvo::ImageBytes::Copy(image);
    QVERIFY(copy);
    const auto loaded = kelvo::LoadSites(7, std::optional(std::move(*copy)),
                                         [&](SiteIndex::Builder& builder) -> kelvo::Result<void> {
                                             ++rowsRead;
                                             for (const Site& s : sites)
                                                 builder.Add(s);
                                             return {};
                                         });
    QVERIFY(loaded);
    QCOMPARE(rowsRead, 1);
    QVERIFY(!loaded->fromImage);
    QCOMPARE(QString::fromStdString(loaded->imageRefused), refusal);
    QCOMPARE(loaded->version, std::int64_t(7));
    const QString difference =
        FirstDifference(FixtureAnswers(*loaded->index),
                        QString::fromUtf8(FixtureFile("site-index.answers")).split('\n'));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The tests run without an application object, so none of them may rely on a Qt event loop.
QTEST_APPLESS_MAIN(tst_SiteIndex)
#include "tst_siteindex.moc"
