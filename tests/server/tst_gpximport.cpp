// GPX 1.1 waypoints into the site list through the real kelvo-service --import-gpx: name, desc
// and type as title, description and kind; documents with a DTD or entities (a billion laughs)
// refused, and so is every other bad file, with the list kept.

#include "server/Storage.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A short write counts as failure. The file is closed on return, so the service started next reads
// it whole.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Wraps `body` in a valid GPX root, so a case built with it differs from a good file in its
// waypoints alone.
QByteArray Gpx(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n" +
           body + "</gpx>\n";
}

struct Row
{
    qint64 key;
    double lat, lon;
    QString title, description, kind;
    qint64 group;
};

// Reads the list straight from the database, after the service process has ended. Any failure
// gives an empty list, which the callers notice by the number of rows they expect.
QList<Row> Stored(const QString& db)
{
    QList<Row> rows;
    auto storage = kelvo::OpenStorage(db.toStdString());
    if (!storage)
        return rows;
    auto source = (*storage)->OpenSiteListSource();
    if (!source)
        return rows;
    const auto loaded = (*source)->Read([] { return false; });
    if (!loaded)
        return rows;
    for (std::uint32_t i = 0; i < loaded->index->Size(); ++i) {
        const auto v = loaded->index->ViewAt(i);
        // The view's texts are copied by length into QStrings, because the rows outlive the loaded
        // index.
        rows.push_back({v.key, v.latitude, v.longitude,
                        QString::fromUtf8(v.title.data(), qsizetype(v.title.size())),
                        QString::fromUtf8(v.description.data(), qsizetype(v.description.size())),
                        QString::fromUtf8(v.devKeys.data(), qsizetype(v.devKeys.size())),
                        v.groupId});
    }
    // Sorted by key, so that the tests can address rows by number whatever order the index keeps.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    return rows;
}

} // namespace

// Each case has a temporary folder and database of its own. It runs the real program to its end,
// then checks the exit code, the output and what Stored finds.
class tst_GpxImport final : public QObject
{
    Q_OBJECT

private slots:
    void waypointsBecomeSites();
    void badFilesAreRefused_data();
    void badFilesAreRefused();
};

void tst_GpxImport::waypointsBecomeSites()
{
    QTemporaryDir dir;
    const QString gpx = dir.filePath("mine.gpx");
    // The names in the metadata and the track are decoys: a reader that took any <name> for a site
    // would import more than two.
    QVERIFY(
        WriteFile(gpx, Gpx("<metadata><name>Mine</name></metadata>\n"
                           "<wpt lat=\"51.5\" lon=\"-0.1\"><name>Mill crossing</name>"
                           "<desc>Gates close early &amp; often</desc><type>Level crossing</type>"
                           "</wpt>\n<wpt lat=\"-33.9\" lon=\"151.2\"><name>Bare</name></wpt>\n"
                           "<trk><name>not a waypoint</name></trk>\n")));
    const QString db = dir.filePath("sites.sqlite");
    const auto ran = KelvoServiceProcess::run({"--db", db, "--import-gpx", gpx}, 20000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    QVERIFY2(ran.out.contains("imported 2 sites"), qPrintable(ran.out));
    const QList<Row> rows = Stored(db);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].title, QString("Mill crossing"));
    QCOMPARE(rows[0].description, QString("Gates close early & often"));
    QCOMPARE(rows[0].kind, QString("Level crossing"));
    QCOMPARE(rows[0].lat, 51.5);
    QCOMPARE(rows[0].lon, -0.1);
    // The file names no group; the import puts the site in group 2.
    QCOMPARE(rows[0].group, qint64(2));
    QCOMPARE(rows[1].title, QString("Bare"));
    // The second waypoint has neither desc nor type. QCOMPARE takes a null and an empty QString as
    // equal.
    QCOMPARE(rows[1].description, QString());
    QCOMPARE(rows[1].kind, QString());
}

void tst_GpxImport::badFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    // Each entity repeats the one before ten times: a is 10 characters, b 100, c 1000, and &d;
    // would grow to 10000. The reason expected is the DTD itself, not the size.
    QTest::newRow("billion laughs")
        << QByteArray(
               "<?xml version=\"1.0\"?>\n<!DOCTYPE gpx [<!ENTITY a \"aaaaaaaaaa\">"
               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"
               "<gpx version=\"1.1\"><wpt lat=\"1\" lon=\"1\"><name>&d;</name></wpt></gpx>\n")
        << "declares a document type (DTD)";
    // Same reason as above: the declaration is what gets the file refused, whatever the entity
    // points to.
    QTest::newRow("external entity")
        << QByteArray("<?xml version=\"1.0\"?>\n<!DOCTYPE gpx [<!ENTITY x SYSTEM "
                      "\"file:///etc/passwd\">]>\n<gpx version=\"1.1\"><wpt lat=\"1\" lon=\"1\">"
                      "<name>&x;</name></wpt></gpx>\n")
        << "declares a document type (DTD)";
    // The reason stops short of the byte's number, so the test does not depend on where the parser
    // gives up.
    QTest::newRow("not XML") << QByteArray("<gpx><wpt lat=") << "not well-formed XML at byte";
    QTest::newRow("not GPX") << QByteArray("<kml/>") << "not a GPX file";
    QTest::newRow("no coordinates")
        << Gpx("<wpt><name>x</name></wpt>") << "waypoint 1: lat and lon must be numbers";
    // Waypoints count from 1. The first is good and the second lies beyond latitude 90, and still
    // nothing of the file may be stored.
    QTest::newRow("out of range") << Gpx("<wpt lat=\"1\" lon=\"1\"/><wpt lat=\"91\" lon=\"1\"/>")
                                  << "waypoint 2: coordinates out of range";
    // 2000 bytes against a limit of 1024.
    QTest::newRow("long name") << Gpx("<wpt lat=\"1\" lon=\"1\"><name>" + QByteArray(2000, 'n') +
                                      "</name></wpt>")
                               << "waypoint 1: name or type longer than 1 KiB";
    // A well-formed GPX file without waypoints is refused too, instead of emptying the list.
    QTest::newRow("no waypoint") << Gpx("") << "holds no site";
}

void tst_GpxImport::badFilesAreRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString db = dir.filePath("sites.sqlite");
    const QString good = dir.filePath("good.gpx");
    // A good import comes first, so that there is a list to lose: the bad file then runs against
    // the same database.
    QVERIFY(WriteFile(good, Gpx("<wpt lat=\"3\" lon=\"4\"><name>Good</name></wpt>")));
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import-gpx", good}, 20000).exitCode, 0);
    const QString bad = dir.filePath("bad.gpx");
    QVERIFY(WriteFile(bad, content));
    const auto ran = KelvoServiceProcess::run({"--db", db, "--import-gpx", bad}, 20000);
    // Exactly 1, so that a crash or another exit code does not pass for a refusal.
    QCOMPARE(ran.exitCode, 1);
    // The message has to name the file as well as the reason.
    QVERIFY2(ran.err.contains(bad) && ran.err.contains(reason), qPrintable(ran.err));
    // One row titled "Good" shows that the bad file neither replaced the list nor added to it.
    const QList<Row> rows = Stored(db);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].title, QString("Good"));
}

QTEST_GUILESS_MAIN(tst_GpxImport)
#include "tst_gpximport.moc"
