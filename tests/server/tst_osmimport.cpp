// OpenStreetMap extracts into the site list: the kind table (built-in, and a file of the
// operator's with its bad lines), titles, descriptions and directions from the tags and the
// roads, what must not become a site, bad files refused with the list kept, and the sites'
// identity kept across a newer extract as a running service answers.

#include "server/OsmImport.h"
#include "server/OsmKinds.h"
#include "server/Storage.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <pugixml.hpp>
#include <sqlite3.h>

#include <cmath>
#include <map>

namespace {

using kelvo::KindTable;

// True only when the file opened and took the whole content. The QFile closes at the end of the
// call, so the bytes are on disk before a child process is given the path. An existing file is
// truncated, not appended to.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The body goes in as it is, so it must already be complete elements, each ending in its own
// newline, as Node() and Way() produce them.
QByteArray Osm(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" "
           "generator=\"test\">\n" +
           body + "</osm>\n";
}

// Tag keys and values are pasted in without XML escaping, so a caller must not pass ampersands,
// quotes or angle brackets. Coordinates get seven decimals, the precision OSM data itself carries,
// so a value read back can be compared with the one written here.
QByteArray Node(qint64 id, double lat, double lon,
                const QList<QPair<QByteArray, QByteArray>>& tags = {})
{
    QByteArray xml = "  <node id=\"" + QByteArray::number(id) + "\" version=\"1\" lat=\"" +
                     QByteArray::number(lat, 'f', 7) + "\" lon=\"" +
                     QByteArray::number(lon, 'f', 7) + "\"";
    if (tags.isEmpty())
        return xml + "/>\n";
    xml += ">";
    for (const auto& [k, v] : tags)
        xml += "<tag k=\"" + k + "\" v=\"" + v + "\"/>";
    return xml + "</node>\n";
}

// The order of the ids is the direction of the way. The stop signs tagged forward, backward or
// both are resolved against that order, so swapping two ids in a fixture turns the expected
// degrees round.
QByteArray Way(qint64 id, const QList<qint64>& nodes,
               const QList<QPair<QByteArray, QByteArray>>& tags)
{
    QByteArray xml = "  <way id=\"" + QByteArray::number(id) + "\" version=\"1\">";
    for (const qint64 n : nodes)
        xml += "<nd ref=\"" + QByteArray::number(n) + "\"/>";
    for (const auto& [k, v] : tags)
        xml += "<tag k=\"" + k + "\" v=\"" + v + "\"/>";
    return xml + "</way>\n";
}

// The extract every row below reads: each default kind, roads with names and refs, every
// direction form, enforcement relations, and tags that must not make a site.
QByteArray FixtureXml()
{
    QByteArray b;
    // Node 1 lies on the residential way 100 and on the rail way 101. The expected title is "Level
    // crossing, Mill Road", so the name has to come from the road and never from "Main Line".
    b += Node(1, 51.50, -0.10,
              {{"railway", "level_crossing"},
               {"crossing:barrier", "full"},
               {"crossing:light", "yes"},
               {"crossing:bell", "yes"}});
    b += Node(2, 51.50, -0.099);
    b += Node(3, 51.501, -0.10);
    b += Node(4, 51.51, -0.10, {{"railway", "crossing"}});
    b += Node(5, 51.52, -0.10,
              {{"highway", "speed_camera"}, {"maxspeed", "50"}, {"direction", "90"}});
    b += Node(
        6, 51.521, -0.10,
        {{"highway", "speed_camera"}, {"enforcement", "traffic_signals"}, {"direction", "NE"}});
    // Node 7 is on no way, unlike its neighbours 5 and 6 on the A40, so its title has to be the
    // bare kind. WNW is 292.5 degrees and is expected as 293.
    b +=
        Node(7, 51.522, -0.10,
             {{"highway", "speed_camera"}, {"enforcement", "average_speed"}, {"direction", "WNW"}});
    // Node 8 starts both way 103, which runs north to node 9, and way 104, which runs south to
    // node 3. Forward is expected as 0, the bearing of way 103, while the title names both roads.
    b += Node(8, 51.53, -0.10, {{"highway", "stop"}, {"direction", "forward"}, {"stop", "all"}});
    b += Node(9, 51.531, -0.10);
    b += Node(11, 51.539, -0.10);
    // Node 10 is the last node of way 105, so its bearing has to come from the segment that
    // arrives from node 11. That segment runs north, which makes backward 180. Its own name
    // replaces the whole title, kind and road included.
    b += Node(10, 51.54, -0.10,
              {{"highway", "stop"}, {"direction", "backward"}, {"name", "Stop at the Mill"}});
    b += Node(12, 51.56, -0.10, {{"barrier", "toll_booth"}, {"fee", "yes"}});
    b += Node(13, 51.57, -0.10, {{"barrier", "border_control"}});
    b += Node(14, 51.58, -0.10, {{"traffic_calming", "hump"}});
    b += Node(15, 51.581, -0.10, {{"traffic_calming", "bump"}});
    b += Node(16, 51.582, -0.10, {{"traffic_calming", "dip"}});
    b += Node(17, 51.59, -0.10, {{"hazard", "animal_crossing"}});
    b += Node(18, 51.60, -0.10, {{"highway", "speed_camera"}, {"direction", "0;180"}});
    // Way 106 runs due east from node 19 to node 20, so "both" gives 90 and 270. That way has no
    // name and no ref, so nothing follows the kind in the title.
    b += Node(19, 51.55, -0.10, {{"highway", "stop"}, {"direction", "both"}});
    b += Node(20, 51.55, -0.099);
    // Not sites.
    b += Node(30, 51.70, -0.10, {{"disused:highway", "speed_camera"}});
    b += Node(31, 51.701, -0.10, {{"disused:railway", "level_crossing"}});
    b += Node(32, 51.702, -0.10, {{"highway", "speed_camera"}, {"disused", "yes"}});
    b += Node(33, 51.703, -0.10, {{"traffic_calming", "no"}});
    // Nodes 34 and 35 carry no tags and exist only as the geometry of way 300, whose tags would
    // make a site if they stood on a node.
    b += Node(34, 51.71, -0.10);
    b += Node(35, 51.711, -0.10);
    // Enforcement: a camera with its section, an average speed section of 2.3 km eastwards,
    // and one whose device is not in the extract.
    b += Node(40, 51.80, -0.10, {{"highway", "speed_camera"}});
    b += Node(41, 51.799, -0.10);
    b += Node(42, 51.802, -0.10);
    b += Node(43, 51.60, 0.0);
    // One degree of longitude at latitude 51.6 is about 111.195 * cos(51.6) = 69.07 km, so 2.3 km
    // comes to about 0.0333 degrees. The description must give this length back as "2.3 km", and
    // the bearing from node 43 to node 44 must round to 90.
    b += Node(44, 51.60, 0.0 + 2.3 / (111.195 * std::cos(51.60 * M_PI / 180.0)));
    b += Way(100, {1, 2}, {{"highway", "residential"}, {"name", "Mill Road"}});
    b += Way(101, {3, 1}, {{"railway", "rail"}, {"name", "Main Line"}});
    // The way has a ref and no name, so the titles of nodes 4, 5 and 6 fall back to "A40".
    b += Way(102, {4, 5, 6}, {{"highway", "primary"}, {"ref", "A40"}});
    b += Way(103, {8, 9}, {{"highway", "secondary"}, {"name", "High Street"}});
    b += Way(104, {8, 3}, {{"highway", "tertiary"}, {"name", "Mill Lane"}});
    b += Way(105, {11, 10}, {{"highway", "residential"}, {"name", "Back Lane"}});
    b += Way(106, {19, 20}, {{"highway", "residential"}});
    b += Way(107, {41, 40, 42}, {{"highway", "trunk"}, {"name", "Ring Road"}});
    b += Way(300, {34, 35},
             {{"railway", "level_crossing"}, {"highway", "speed_camera"}, {"name", "Not a site"}});
    // Node 40 is a speed camera in its own right and also the device here, yet it may yield one
    // site only, r900. The site takes the limit of 80 from the relation, its place from the device
    // and its road from way 107. From node 41 to node 42 is due north, direction 0.
    b += "  <relation id=\"900\" version=\"1\"><member type=\"node\" ref=\"40\" role=\"device\"/>"
         "<member type=\"node\" ref=\"41\" role=\"from\"/><member type=\"node\" ref=\"42\" "
         "role=\"to\"/><tag k=\"type\" v=\"enforcement\"/><tag k=\"enforcement\" v=\"maxspeed\"/>"
         "<tag k=\"maxspeed\" v=\"80\"/></relation>\n";
    // With no device member the site has to stand at the "from" node 43, at longitude 0.0.
    b += "  <relation id=\"901\" version=\"1\"><member type=\"node\" ref=\"43\" role=\"from\"/>"
         "<member type=\"node\" ref=\"44\" role=\"to\"/><tag k=\"type\" v=\"enforcement\"/>"
         "<tag k=\"enforcement\" v=\"average_speed\"/></relation>\n";
    b += "  <relation id=\"902\" version=\"1\"><member type=\"node\" ref=\"999\" role=\"device\"/>"
         "<tag k=\"type\" v=\"enforcement\"/><tag k=\"enforcement\" v=\"maxspeed\"/></relation>\n";
    return Osm(b);
}

// One stored site copied out of the database. A key of 0 means not found, because QHash::value()
// hands back a default Stored for a source it does not hold.
struct Stored
{
    qint64 key = 0;
    int wireId = 0;
    double latitude = 0, longitude = 0;
    QString title, description, kind, direction;
};

// The list as it is stored, by source key: the rows a server reads, and (SQLite) the direction.
QHash<QString, Stored> StoredSites(const QString& target)
{
    QHash<QString, Stored> out;
    auto db = kelvo::OpenStorage(target.toStdString());
    if (!db)
        return out;
    auto ids = (*db)->SiteIdentities();
    auto source = (*db)->OpenSiteListSource();
    if (!ids || !source)
        return out;
    const auto loaded = (*source)->Read([] { return false; });
    if (!loaded)
        return out;
    // The loaded index knows a site by its key and the identities tie that key to the source, so
    // the two are joined here before the rows are filed by source.
    QHash<qint64, QString> sourceOf;
    for (const kelvo::SiteIdentity& id : *ids)
        sourceOf.insert(id.key, QString::fromStdString(id.source));
    for (std::uint32_t i = 0; i < loaded->index->Size(); ++i) {
        const auto v = loaded->index->ViewAt(i);
        // The initialisers are positional and must follow the field order of Stored. The texts are
        // views with a length, copied into QStrings so that the result outlives the loaded list.
        // The kind is read from the devKeys text, where an import leaves it.
        Stored s{v.key,
                 v.wireId,
                 v.latitude,
                 v.longitude,
                 QString::fromUtf8(v.title.data(), qsizetype(v.title.size())),
                 QString::fromUtf8(v.description.data(), qsizetype(v.description.size())),
                 QString::fromUtf8(v.devKeys.data(), qsizetype(v.devKeys.size())),
                 {}};
        out.insert(sourceOf.value(v.key), s);
    }
    // What follows uses the SQLite API on a file path, so a PostgreSQL target ends here with its
    // directions left empty.
    if (target.startsWith("postgresql:"))
        return out;
    sqlite3* raw = nullptr;
    // The direction is not taken from the index but from the table itself, over a second,
    // read-only connection. If the statement cannot be prepared, say because a column does not
    // exist, the directions stay empty and the rest of the rows still count.
    if (sqlite3_open_v2(target.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT source, direction FROM sites", -1, &stmt, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const QString key =
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
                // Indexing a QHash inserts a key that is absent, so without this check a row the
                // index did not load would turn up as an empty site.
                if (out.contains(key))
                    out[key].direction = QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
            }
        sqlite3_finalize(stmt);
    }
    // SQLite hands out a handle even when opening fails, so the close stands outside the
    // condition.
    sqlite3_close(raw);
    return out;
}

// osmium-tool turns the XML fixtures into the other formats; CI has it (scripts/common.sh), and
// a run there without it fails.
bool HaveOsmium()
{
    return !QStandardPaths::findExecutable(QStringLiteral("osmium")).isEmpty();
}

// A macro and not a function, because QFAIL and QSKIP return from the function they are written in
// and would otherwise leave only the helper. The do/while makes it one statement, so it can follow
// an unbraced if, as in extract().
#define REQUIRE_OSMIUM()                                                                           \
    do {                                                                                           \
        if (!HaveOsmium()) {                                                                       \
            if (!qEnvironmentVariableIsEmpty("CI"))                                                \
                QFAIL("osmium (Debian osmium-tool) is not installed");                             \
            QSKIP("osmium (Debian osmium-tool) is not installed");                                 \
        }                                                                                          \
    } while (false)

// `xml` as `dir/name.osm`, converted by osmium into `dir/name<suffix>` (as it stands for .osm),
// with `header` options (osmium's --output-header) when given.
QString Extract(const QTemporaryDir& dir, const QString& name, const QByteArray& xml,
                const QString& suffix = QStringLiteral(".osm.pbf"), const QStringList& header = {})
{
    const QString osm = dir.filePath(name + ".osm");
    if (!WriteFile(osm, xml))
        return {};
    if (suffix == ".osm")
        return osm;
    const QString out = dir.filePath(name + suffix);
    QProcess osmium;
    // osmium picks the output format from the suffix of the output name; -O lets it overwrite a
    // file that is already there.
    QStringList args{"cat", osm, "-o", out, "-O"};
    for (const QString& h : header)
        args << "--output-header=" + h;
    osmium.start("osmium", args);
    // waitForFinished() is false both when osmium could not start and when 30 seconds ran out, so
    // the exit code is looked at only once there is one.
    if (!osmium.waitForFinished(30000) || osmium.exitCode() != 0) {
        qWarning("osmium cat: %s", osmium.readAllStandardError().constData());
        return {};
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The table and direction tests call the library
// directly; the import tests run the service as a child process against a database in a fresh
// temporary directory or schema and read the result back with StoredSites().
class tst_OsmImport final : public QObject
{
    Q_OBJECT

private slots:
    void kindTable_data();
    void kindTable();
    void directionValue_data();
    void directionValue();
    void kindsFileProblems_data();
    void kindsFileProblems();
    void extract_data();
    void extract();
    void customKinds();
    void badKindsFileImportsNothing();
    void badInputIsRefused_data();
    void badInputIsRefused();
    void readmeShowsTheBuiltInKinds();
    void statusSaysWhereTheListCameFrom_data();
    void statusSaysWhereTheListCameFrom();
    void olderListGainsTheNewColumns_data();
    void olderListGainsTheNewColumns();
    void identityKeptAcrossExtracts_data();
    void identityKeptAcrossExtracts();
};

void tst_OsmImport::kindTable_data()
{
    QTest::addColumn<QStringList>("tags"); // key=value each
    QTest::addColumn<QString>("kind");     // empty: no site
    const auto row = [](const char* name, QStringList tags, const char* kind) {
        QTest::newRow(name) << tags << QString::fromUtf8(kind);
    };
    row("level crossing", {"railway=level_crossing"}, "Level crossing");
    row("railway foot crossing", {"railway=crossing"}, "Railway foot crossing");
    row("speed camera", {"highway=speed_camera"}, "Speed camera");
    // Both this row and the one before carry highway=speed_camera, so the rule that also asks for
    // the enforcement tag has to be tried before the plain one.
    row("red-light camera", {"highway=speed_camera", "enforcement=traffic_signals"},
        "Red-light camera");
    row("average speed camera", {"highway=speed_camera", "enforcement=average_speed"},
        "Average speed section start");
    row("enforcement: speed", {"type=enforcement", "enforcement=maxspeed"}, "Speed camera");
    row("enforcement: red light", {"type=enforcement", "enforcement=traffic_signals"},
        "Red-light camera");
    row("enforcement: section", {"type=enforcement", "enforcement=average_speed"},
        "Average speed section start");
    // type=enforcement alone is not enough: a relation becomes a site only for the enforcement
    // values that have a rule.
    row("enforcement of something else", {"type=enforcement", "enforcement=check"}, "");
    row("stop sign", {"highway=stop"}, "Stop sign");
    row("toll booth", {"barrier=toll_booth"}, "Toll booth");
    row("border control", {"barrier=border_control"}, "Border control");
    row("speed bump", {"traffic_calming=bump"}, "Speed bump");
    row("speed hump", {"traffic_calming=hump"}, "Speed hump");
    row("speed table", {"traffic_calming=table"}, "Speed table");
    row("speed cushion", {"traffic_calming=cushion"}, "Speed cushion");
    row("chicane", {"traffic_calming=chicane"}, "Chicane");
    row("choker", {"traffic_calming=choker"}, "Road narrows");
    row("island", {"traffic_calming=island"}, "Traffic island");
    row("rumble strip", {"traffic_calming=rumble_strip"}, "Rumble strip");
    // A value without a rule of its own is written into the kind text with its underscores as
    // blanks. "yes" says nothing more than the key does, so it gives the bare kind, and "no" gives
    // no site.
    row("other calming by its value", {"traffic_calming=painted_island"},
        "Traffic calming: painted island");
    row("calming: yes", {"traffic_calming=yes"}, "Traffic calming");
    row("calming: no", {"traffic_calming=no"}, "");
    row("hazard by value", {"hazard=falling_rocks"}, "Hazard: falling rocks");
    row("hazard: yes", {"hazard=yes"}, "Hazard");
    row("hazard: no", {"hazard=no"}, "");
    // Keys are looked up whole: the table asks for "highway" and the tags hold only
    // "disused:highway", so nothing matches.
    row("disused prefix", {"disused:highway=speed_camera"}, "");
    row("disused crossing", {"disused:railway=level_crossing"}, "");
    row("an empty value", {"hazard="}, "");
    row("a plain road node", {"highway=traffic_signals"}, "");
    // Both tags would match a rule. The result depends on the order of the rules and not of the
    // tags, which the test puts in a sorted map where "hazard" even comes first.
    row("first rule wins", {"hazard=ice", "railway=level_crossing"}, "Level crossing");
}

void tst_OsmImport::kindTable()
{
    QFETCH(QStringList, tags);
    QFETCH(QString, kind);
    std::map<std::string, std::string> map;
    for (const QString& t : tags) {
        // The split is at the first equals sign. "hazard=" therefore gives the key with an empty
        // value, which is a different case from a key that is not there and must not match a
        // wildcard either.
        const auto eq = t.indexOf('=');
        map[t.left(eq).toStdString()] = t.mid(eq + 1).toStdString();
    }
    // Match() takes a lookup function in place of a tag list and asks it for the keys its rules
    // need. The views returned point into the map, which outlives the call.
    const auto match =
        KindTable::Default().Match([&](std::string_view key) -> std::optional<std::string_view> {
            const auto found = map.find(std::string(key));
            return found == map.end() ? std::nullopt
                                      : std::optional<std::string_view>(found->second);
        });
    QCOMPARE(match ? QString::fromStdString(match->kind) : QString(), kind);
    // All built-in rules reached by these rows put their sites in group 2, the group NearIds()
    // asks for further down.
    if (match)
        QCOMPARE(match->groupId, std::int64_t(2));
}

void tst_OsmImport::directionValue_data()
{
    QTest::addColumn<QString>("value");
    // A double column cannot hold "no way", so NaN stands for it and directionValue() turns it
    // into nullopt.
    QTest::addColumn<double>("way"); // NaN: no way
    QTest::addColumn<QString>("degrees");
    const double none = std::nan("");
    QTest::newRow("degrees") << "90" << none << "90";
    QTest::newRow("degrees rounded") << "44.6" << none << "45";
    QTest::newRow("360 is north") << "360" << none << "0";
    QTest::newRow("N") << "N" << none << "0";
    QTest::newRow("NE") << "NE" << none << "45";
    // The sixteen compass points are 22.5 degrees apart. WNW is the fourteenth counted from N, 13
    // * 22.5 = 292.5, and SSW the tenth, 9 * 22.5 = 202.5; halves round up, to 293 and 203.
    QTest::newRow("WNW") << "WNW" << none << "293";
    QTest::newRow("SSW") << "SSW" << none << "203";
    QTest::newRow("two values") << "0;180" << none << "0,180";
    QTest::newRow("two letters") << "N; S" << none << "0,180";
    QTest::newRow("forward") << "forward" << 80.2 << "80";
    // Backward adds half a turn and wraps at 360: 80.2 becomes 260.2 and then 260, while 270
    // becomes 450 and then 90.
    QTest::newRow("backward") << "backward" << 80.2 << "260";
    QTest::newRow("backward wraps") << "backward" << 270.0 << "90";
    QTest::newRow("both") << "both" << 10.0 << "10,190";
    QTest::newRow("forward without a way") << "forward" << none << "";
    // From here on a value that cannot be understood gives an empty text, not a guess. That holds
    // for 400 and -10, for lower case letters and for more than two values.
    QTest::newRow("out of range") << "400" << none << "";
    QTest::newRow("negative") << "-10" << none << "";
    QTest::newRow("a word") << "up" << none << "";
    QTest::newRow("lower case letters") << "ne" << none << "";
    QTest::newRow("three values") << "0;90;180" << none << "";
    QTest::newRow("empty") << "" << none << "";
}

void tst_OsmImport::directionValue()
{
    QFETCH(QString, value);
    QFETCH(double, way);
    QFETCH(QString, degrees);
    const auto bearing = std::isnan(way) ? std::nullopt : std::optional<double>(way);
    QCOMPARE(QString::fromStdString(kelvo::DirectionDegrees(value.toStdString(), bearing)),
             degrees);
}

void tst_OsmImport::kindsFileProblems_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("problem"); // empty: the table is good
    // Two rules, the second with two conditions, which is what kindsFileProblems() counts. It also
    // covers a comment line, an empty line, leading blanks and group 0, the lowest that is
    // accepted.
    QTest::newRow("good, with comments")
        << QByteArray("# mine\n\n  amenity=speed_trap | Trap | 7\nhighway=x & y=* | X: * | 0\n")
        << "";
    QTest::newRow("two fields") << QByteArray("amenity=a | A\n") << "kinds.txt:1: want \"tag match";
    QTest::newRow("four fields") << QByteArray("a=b | A | 1 | x\n") << "kinds.txt:1: want";
    QTest::newRow("no =") << QByteArray("# c\namenity | A | 1\n")
                          << "kinds.txt:2: \"amenity\" is not key=value";
    QTest::newRow("empty key") << QByteArray("=b | A | 1\n")
                               << "kinds.txt:1: \"=b\": key and value";
    QTest::newRow("blank in value") << QByteArray("a=b c | A | 1\n") << "kinds.txt:1: \"a=b c\"";
    QTest::newRow("empty condition") << QByteArray("a=b & | A | 1\n") << "kinds.txt:1: \"\" is not";
    QTest::newRow("empty kind") << QByteArray("a=b |  | 1\n")
                                << "kinds.txt:1: the kind text is empty";
    QTest::newRow("bad group") << QByteArray("a=b | A | two\n")
                               << "kinds.txt:1: the group \"two\" is not a whole number";
    QTest::newRow("negative group") << QByteArray("a=b | A | -1\n") << "kinds.txt:1: the group";
    QTest::newRow("not UTF-8") << QByteArray("a=b | \xff | 1\n")
                               << "kinds.txt:1: the kind text is not UTF-8";
    // A file without rules is refused, since importing with it could only leave an empty list.
    // There is no line to point at, so the message carries the file name alone.
    QTest::newRow("no rule") << QByteArray("# nothing\n") << "kinds.txt: holds no rule";
}

void tst_OsmImport::kindsFileProblems()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, problem);
    const auto table = KindTable::Parse(text.toStdString(), "kinds.txt");
    if (problem.isEmpty()) {
        QVERIFY2(table, table.Error().c_str());
        // These counts belong to the one good row; another good row would need the same shape or
        // columns of its own.
        QCOMPARE(table->Rules().size(), std::size_t(2));
        QCOMPARE(table->Rules()[1].conditions.size(), std::size_t(2));
        return;
    }
    QVERIFY(!table);
    // Only the start is compared, so the expected texts can stop where the wording no longer
    // matters.
    QVERIFY2(QString::fromStdString(table.Error()).startsWith(problem), table.Error().c_str());
}

void tst_OsmImport::extract_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("pbf") << ".osm.pbf";
    QTest::newRow("xml") << ".osm";
    QTest::newRow("gzip") << ".osm.gz";
    QTest::newRow("bzip2") << ".osm.bz2";
}

void tst_OsmImport::extract()
{
    QFETCH(QString, suffix);
    // Plain XML is the one form that Extract() writes itself, so that row runs even where osmium
    // is not installed.
    if (suffix != ".osm")
        REQUIRE_OSMIUM();
    QTemporaryDir dir;
    const QString file = Extract(dir, "fixture", FixtureXml(), suffix);
    QVERIFY(!file.isEmpty());
    const QString db = dir.filePath("sites.sqlite");
    const auto ran = KelvoServiceProcess::run({"--db", db, "--import-osm", file}, 30000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    // Fifteen nodes and two relations: node 40 counts through r900, and nodes 30 to 35, way 300
    // and relation 902 give nothing.
    QVERIFY2(ran.out.contains("imported 17 sites"), qPrintable(ran.out));

    struct Expected
    {
        const char* source;
        const char* kind;
        const char* title;
        const char* description;
        const char* direction;
    };
    // The source is the OSM type letter with the id, so node 10 and relation 900 can never share a
    // name. These rows hold for each of the four file formats, which must not differ in what they
    // import.
    const Expected expected[] = {
        {"n1", "Level crossing", "Level crossing, Mill Road", "Barriers: full. Lights and bell.",
         ""},
        {"n4", "Railway foot crossing", "Railway foot crossing, A40", "", ""},
        {"n5", "Speed camera", "Speed camera, A40", "Limit 50 km/h.", "90"},
        {"n6", "Red-light camera", "Red-light camera, A40", "", "45"},
        {"n7", "Average speed section start", "Average speed section start", "", "293"},
        {"n8", "Stop sign", "Stop sign, High Street / Mill Lane", "All-way stop.", "0"},
        {"n10", "Stop sign", "Stop at the Mill", "", "180"},
        {"n12", "Toll booth", "Toll booth", "Fee.", ""},
        {"n13", "Border control", "Border control", "", ""},
        {"n14", "Speed hump", "Speed hump", "", ""},
        {"n15", "Speed bump", "Speed bump", "", ""},
        {"n16", "Traffic calming: dip", "Traffic calming: dip", "", ""},
        {"n17", "Hazard: animal crossing", "Hazard: animal crossing", "", ""},
        {"n18", "Speed camera", "Speed camera", "", "0,180"},
        {"n19", "Stop sign", "Stop sign", "", "90,270"},
        {"r900", "Speed camera", "Speed camera, Ring Road", "Limit 80 km/h.", "0"},
        {"r901", "Average speed section start", "Average speed section start",
         "Average speed section, 2.3 km.", "90"},
    };
    const QHash<QString, Stored> sites = StoredSites(db);
    QStringList keys = sites.keys();
    // A QHash has no stable order. The sort is by text, so n10 stands before n4 in the expected
    // list.
    keys.sort();
    // Node 40 is r900's device: one site, the relation's. Nothing of nodes 30-35, way 300 or
    // relation 902 (its device is not in the extract).
    QCOMPARE(keys, (QStringList{"n1", "n10", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19",
                                "n4", "n5", "n6", "n7", "n8", "r900", "r901"}));
    for (const Expected& e : expected) {
        const Stored s = sites.value(e.source);
        // Without this a source that is not stored would show up only as a puzzling mismatch of
        // empty fields; the message names the source instead.
        QVERIFY2(s.key != 0, e.source);
        QCOMPARE(s.kind, QString::fromUtf8(e.kind));
        QCOMPARE(s.title, QString::fromUtf8(e.title));
        QCOMPARE(s.description, QString::fromUtf8(e.description));
        QCOMPARE(s.direction, QString::fromUtf8(e.direction));
    }
    QCOMPARE(sites.value("r900").latitude, 51.80); // at the device
    // QCOMPARE is approximate for doubles, but against 0.0 it accepts nothing except zero itself.
    QCOMPARE(sites.value("r901").longitude, 0.0);  // at the section's start
}

void tst_OsmImport::customKinds()
{
    QTemporaryDir dir;
    const QString file = Extract(dir, "mine", FixtureXml(), ".osm");
    const QString kinds = dir.filePath("kinds.txt");
    // A file given with --kinds replaces the built-in table and does not add to it, so the cameras
    // and stop signs of the fixture must be gone. The star in the kind text takes the tag's value:
    // "dip" gives "Calming (dip)". Node 33 with traffic_calming=no stays out even under this
    // wildcard.
    QVERIFY(WriteFile(kinds, "# only crossings and humps, in groups of their own\n"
                             "railway=level_crossing | Rail crossing | 5\n"
                             "traffic_calming=* | Calming (*) | 6\n"));
    const QString db = dir.filePath("sites.sqlite");
    const auto ran =
        KelvoServiceProcess::run({"--db", db, "--import-osm", file, "--kinds", kinds}, 30000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    const QHash<QString, Stored> sites = StoredSites(db);
    QStringList keys = sites.keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"n1", "n14", "n15", "n16"}));
    QCOMPARE(sites.value("n1").kind, QString("Rail crossing"));
    QCOMPARE(sites.value("n1").title, QString("Rail crossing, Mill Road"));
    QCOMPARE(sites.value("n16").kind, QString("Calming (dip)"));
}

void tst_OsmImport::badKindsFileImportsNothing()
{
    QTemporaryDir dir;
    const QString file = Extract(dir, "mine", FixtureXml(), ".osm");
    const QString db = dir.filePath("sites.sqlite");
    // A first import with the built-in kinds fills the list with 17 sites, so that there is
    // something to keep when the second run is refused.
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import-osm", file}, 30000).exitCode, 0);
    const auto before = StoredSites(db);
    const QString kinds = dir.filePath("kinds.txt");
    QVERIFY(WriteFile(kinds, "railway=level_crossing | Rail crossing | 5\n"
                             "traffic_calming | Calming | 6\n"
                             "hazard=* | Hazard | x\n"));
    const auto ran =
        KelvoServiceProcess::run({"--db", db, "--import-osm", file, "--kinds", kinds}, 30000);
    QCOMPARE(ran.exitCode, 1);
    QVERIFY2(ran.err.contains(kinds + ":2: \"traffic_calming\" is not key=value\n"),
             qPrintable(ran.err));
    QVERIFY2(ran.err.contains(kinds + ":3: the group \"x\""), qPrintable(ran.err));
    QVERIFY2(ran.err.contains("nothing imported"), qPrintable(ran.err));
    QCOMPARE(StoredSites(db).keys().size(), before.keys().size());
}

void tst_OsmImport::badInputIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: a truncated PBF of the fixture
    QTest::addColumn<QString>("reason");
    // Empty content: made of the fixture's PBF, cut short or with a header size that lies.
    QTest::newRow("truncated PBF") << "cut.osm.pbf" << QByteArray() << "cut.osm.pbf: ";
    // The first size field is set to 0x7fffffff, far more than the file holds.
    QTest::newRow("a header size beyond the file")
        << "huge.osm.pbf" << QByteArray() << "huge.osm.pbf: PBF error: invalid BlobHeader size";
    // Here the size is only 7 bytes too large, so it looks plausible and the header swallows the
    // start of what follows it. The damage shows up only when those bytes are decoded.
    QTest::newRow("a header size a little too large")
        << "more.osm.pbf" << QByteArray() << "more.osm.pbf: damaged PBF data";
    QTest::newRow("not a PBF") << "text.osm.pbf" << QByteArray("this is no PBF at all\n")
                               << "text.osm.pbf: ";
    // Each level repeats the one below ten times: a is 10 characters, b 100 and c 1000. The import
    // has to refuse the declaration itself and not expand it.
    QTest::newRow("entities")
        << "lol.osm"
        << QByteArray("<?xml version=\"1.0\"?>\n<!DOCTYPE osm [<!ENTITY a \"aaaaaaaaaa\">"
                      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
                      "<osm version=\"0.6\"><node id=\"1\" lat=\"1\" lon=\"1\" version=\"1\">"
                      "<tag k=\"hazard\" v=\"&c;\"/></node></osm>\n")
        << "lol.osm: XML entities are not supported";
    QTest::newRow("not XML") << "junk.osm" << QByteArray("<osm><node id=\"1\"") << "junk.osm: ";
    // Latitude ends at 90, so 95 is refused. The message has to name the node, so that it can be
    // found in a large extract.
    QTest::newRow("coordinates out of range")
        << "far.osm" << Osm(Node(1, 95.0, 10.0, {{"highway", "stop"}}))
        << "far.osm: node 1: coordinates out of range";
    QTest::newRow("a name of 1 MB")
        << "long.osm"
        << Osm(Node(1, 5.0, 10.0, {{"highway", "stop"}, {"name", QByteArray(1 << 20, 'a')}}))
        << "long.osm: OSM tag value is too long";
    // The name is what is refused here: the content is never OSM data, and the message tells the
    // operator which kinds of file the option takes.
    QTest::newRow("no OSM by its name")
        << "sites.csv" << QByteArray("id\n") << "--import-osm wants a .osm.pbf";
}

void tst_OsmImport::badInputIsRefused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QString file = dir.filePath(name);
    // An empty content column marks the rows made from the fixture's PBF, which only osmium can
    // write, so the bytes have to be produced at run time.
    if (content.isEmpty()) {
        REQUIRE_OSMIUM();
        const QString whole = Extract(dir, "whole", FixtureXml());
        QVERIFY(!whole.isEmpty());
        QFile in(whole);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        // QByteArray shares its data until one copy is written to, so changing this one leaves the
        // original bytes alone, and the size is read from those.
        QByteArray changed = bytes;
        if (name.startsWith("cut")) {
            // Two thirds of the file keeps the beginning valid, so the import gets under way
            // before the data runs out.
            changed = bytes.left(bytes.size() * 2 / 3);
        } else {
            // The file opens with the first BlobHeader's size, 4 bytes big-endian.
            const quint32 size = name.startsWith("huge")
                                     ? 0x7fffffffu
                                     : qFromBigEndian<quint32>(bytes.constData()) + 7;
            qToBigEndian<quint32>(size, changed.data());
        }
        QVERIFY(WriteFile(file, changed));
    } else {
        QVERIFY(WriteFile(file, content));
    }
    const QString db = dir.filePath("sites.sqlite");
    // A good list of one stop sign goes in first. After the bad import exactly n7 must be left, so
    // neither an emptied list nor a partly replaced one passes.
    const QString good =
        Extract(dir, "good", Osm(Node(7, 1.0, 2.0, {{"highway", "stop"}})), ".osm");
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import-osm", good}, 30000).exitCode, 0);
    const auto ran = KelvoServiceProcess::run({"--db", db, "--import-osm", file}, 30000);
    // Ending at all is part of what is tested, since damaged sizes or entities could otherwise
    // keep an import busy for good. After that 1 and 2 both count as a refusal, and the reason in
    // the error text tells the cases apart.
    QVERIFY2(ran.finished, "the import did not end");
    QVERIFY2(ran.exitCode == 1 || ran.exitCode == 2, qPrintable(ran.err));
    QVERIFY2(ran.err.contains(reason), qPrintable(ran.err));
    QCOMPARE(StoredSites(db).keys(), QStringList{"n7"});
}

// The README has to hold the text of the built-in table byte for byte, line breaks included, so a
// change to the kinds must be made in both places. The environment variable must point to the
// source tree when the test runs.
void tst_OsmImport::readmeShowsTheBuiltInKinds()
{
    QFile readme(qEnvironmentVariable("ULVANE_SOURCE_DIR") + "/README.md");
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QVERIFY(readme.readAll().contains(
        QByteArray::fromStdString(std::string(KindTable::DefaultText()))));
}

void tst_OsmImport::statusSaysWhereTheListCameFrom_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

void tst_OsmImport::statusSaysWhereTheListCameFrom()
{
    QFETCH(Backend, backend);
    // The data's timestamp sits in the file header, which Extract() can set only through osmium.
    REQUIRE_OSMIUM();
    QTemporaryDir dir;
    PgSchema schema;
    QString db = dir.filePath("status.sqlite");
    if (backend == Backend::Postgres) {
        if (PgTestUrl().isEmpty())
            QSKIP(NoPgMessage);
        QVERIFY(schema.Create(PgTestUrl()));
        db = QString::fromUtf8(schema.Url());
    }
    const QString file = Extract(dir, "region", FixtureXml(), ".osm.pbf",
                                 {"osmosis_replication_timestamp=2026-12-31T21:00:00Z"});
    QVERIFY(!file.isEmpty());
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import-osm", file}, 30000).exitCode, 0);
    auto status = KelvoServiceProcess::run({"--db", db, "--status"}, 20000);
    QVERIFY2(status.exitCode == 0, qPrintable(status.err));
    QStringList lines = status.out.split('\n', Qt::SkipEmptyParts);
    // Six lines about the list, then one for each of the 12 different kinds among the 17 sites,
    // makes 18.
    QVERIFY2(lines.size() == 18, qPrintable(status.out));
    QCOMPARE(lines[1], QString("sites: 17"));
    QVERIFY2(lines[2].contains(QRegularExpression("^imported: 20\\d\\d-\\d\\d-\\d\\dT")),
             qPrintable(lines[2]));
    // Kinds are listed by falling count and by name where counts are equal: "Speed camera" (n5,
    // n18, r900) comes before "Stop sign" (n8, n10, n19), both with 3. "Traffic calming: dip" is
    // then the last of the kinds with 1.
    QCOMPARE(lines.mid(3, 6), (QStringList{"source: " + file, "data of: 2026-12-31T21:00:00Z",
                                           "Map data \u00a9 OpenStreetMap contributors, ODbL",
                                           "kind: 3 Speed camera", "kind: 3 Stop sign",
                                           "kind: 2 Average speed section start"}));
    QCOMPARE(lines.last(), QString("kind: 1 Traffic calming: dip"));

    // A list from another file says nothing of OpenStreetMap.
    const QString csv = dir.filePath("mine.csv");
    // The import replaces the whole list, so one site is left. The data date and the attribution
    // line must go with the old list, which leaves 5 lines, and the empty devkeys field is shown
    // as "(none)".
    QVERIFY(WriteFile(csv, "id,groupid,latitude,longitude,title,description,imagename,devkeys\n"
                           "1,2,1,1,A,,,\n"));
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000).exitCode, 0);
    status = KelvoServiceProcess::run({"--db", db, "--status"}, 20000);
    lines = status.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() == 5, qPrintable(status.out));
    QCOMPARE(lines[3], "source: " + csv);
    QCOMPARE(lines[4], QString("kind: 1 (none)"));
}

void tst_OsmImport::olderListGainsTheNewColumns_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

void tst_OsmImport::olderListGainsTheNewColumns()
{
    // A list stored before sites had a source and a direction: it still loads, and an extract
    // goes in over it.
    QFETCH(Backend, backend);
    QTemporaryDir dir;
    PgSchema schema;
    QString db = dir.filePath("old.sqlite");
    // The same column list serves both databases; only the table name differs, sites in SQLite and
    // kelvo_sites in PostgreSQL.
    const QByteArray oldTable = "(key bigint NOT NULL, groupid bigint NOT NULL, wireid integer NOT "
                                "NULL, latitude double precision NOT NULL, longitude double "
                                "precision NOT NULL, title text NOT NULL, description text NOT "
                                "NULL, imagename text NOT NULL, devkeys text NOT NULL)";
    const QByteArray oldRow = " VALUES (9, 2, 9, 1.5, 2.5, 'Old', '', '', 'Kind')";
    if (backend == Backend::Postgres) {
        if (PgTestUrl().isEmpty())
            QSKIP(NoPgMessage);
        QVERIFY(schema.Create(PgTestUrl()));
        db = QString::fromUtf8(schema.Url());
        QVERIFY(RunSql(schema.Url(), "CREATE TABLE kelvo_sites" + oldTable +
                                         "; INSERT INTO kelvo_sites" + oldRow));
    } else {
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open(db.toUtf8().constData(), &raw), SQLITE_OK);
        const QByteArray sql = "CREATE TABLE sites" + oldTable + "; INSERT INTO sites" + oldRow;
        const int made = sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr);
        // Closed before the result is checked, because QCOMPARE returns from the function on a
        // mismatch and would leave the file open.
        sqlite3_close(raw);
        QCOMPARE(made, SQLITE_OK);
    }
    const auto old = StoredSites(db);
    // The old row has no source, so StoredSites() files it under the empty string.
    QCOMPARE(old.value(QString()).title, QString("Old"));
    const QString file = Extract(dir, "new", Osm(Node(7, 1.0, 2.0, {{"highway", "stop"}})), ".osm");
    const auto ran = KelvoServiceProcess::run({"--db", db, "--import-osm", file}, 30000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    const auto now = StoredSites(db);
    QCOMPARE(now.keys(), QStringList{"n7"});
    QVERIFY(now.value("n7").key != 9); // not the id of the site that went
}

void tst_OsmImport::identityKeptAcrossExtracts_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

namespace {

// FindNear at a point over HTTP: the answer's sites, title -> wire id.
QHash<QString, int> NearIds(quint16 port, const Guest& guest, double lat, double lon)
{
    QHash<QString, int> ids;
    const QByteArray target =
        "/KelvoLocationService/location.asmx/FindNear?latitude=" + QByteArray::number(lat, 'f', 6) +
        "&longitude=" + QByteArray::number(lon, 'f', 6) +
        "&feet=5000&groupid=2&userid=" + QByteArray::number(guest.userId) +
        "&password=" + Encoded(guest.password);
    const HttpAnswer answer = Get(port, target);
    pugi::xml_document doc;
    if (answer.status != 200 || !doc.load_buffer(answer.body.constData(), answer.body.size()))
        return ids;
    for (const auto& n : doc.select_nodes("kelvo/locations/location"))
        ids.insert(QString::fromUtf8(n.node().child("title").text().get()),
                   n.node().child("id").text().as_int());
    return ids;
}

} // namespace

void tst_OsmImport::identityKeptAcrossExtracts()
{
    QFETCH(Backend, backend);
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);
    REQUIRE_OSMIUM();
    // A list that held a site before: the extract's sites take keys beside it.
    kelvo::Site old;
    old.key = 1;
    old.groupId = 2;
    old.latitude = -40;
    old.longitude = 100;
    old.title = "Far away";
    ServerFixture server;
    // The server runs through both imports, which are made by separate processes straight into its
    // database. It has to notice each new list by itself, without a restart.
    QVERIFY(server.Start({old}, {}, backend));
    const QString db = QString::fromStdString(server.DbTarget());
    const Guest guest = server.IssueAndLogon();
    QVERIFY(guest.userId != 0);

    // Two stop signs a few hundred feet apart, and many cameras, so that some keys lie beyond
    // the wire's 16 bits and their wire ids are handed out rather than taken from the key.
    QByteArray first;
    first += Node(500, 48.0, 11.0, {{"highway", "stop"}, {"name", "Kept"}});
    first += Node(501, 48.001, 11.0, {{"highway", "stop"}, {"name", "Deleted"}});
    // With the old site and the two stop signs before them, 33000 cameras use up the keys to
    // beyond 32767, the largest signed 16-bit number. They run from latitude 10 to 43 at longitude
    // 20, far from the queried point. "Beyond" comes last in the file so that it gets one of the
    // high keys.
    for (int i = 0; i < 33000; ++i)
        first += Node(1000 + i, 10.0 + i * 0.001, 20.0, {{"highway", "speed_camera"}});
    first += Node(99999, 48.0005, 11.0005, {{"highway", "stop"}, {"name", "Beyond"}});
    QTemporaryDir dir;
    const QString v1 = Extract(dir, "v1", Osm(first));
    QVERIFY(!v1.isEmpty());
    auto ran = KelvoServiceProcess::run({"--db", db, "--import-osm", v1}, 60000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    QHash<QString, int> near;
    // The server picks the new list up in its own time, so the query is repeated for up to 10
    // seconds. The assignment inside the condition keeps the last answer.
    QTRY_VERIFY_WITH_TIMEOUT((near = NearIds(server.Port(), guest, 48.0, 11.0)).size() == 3, 10000);
    const auto before = StoredSites(db);
    QCOMPARE(before.value("n500").key, qint64(2)); // key 1 is the old site's
    QVERIFY(before.value("n99999").key > 32767);

    // The newer extract: 500 moved 5 m north, 501 deleted, the rest as they were.
    QByteArray second;
    // 5 m is 5 / 111195, about 0.000045 degrees of latitude. The id stays the same, so it must be
    // taken for the same site in a new place, not for a deletion and an addition.
    second += Node(500, 48.0 + 5.0 / 111195.0, 11.0, {{"highway", "stop"}, {"name", "Kept"}});
    for (int i = 0; i < 33000; ++i)
        second += Node(1000 + i, 10.0 + i * 0.001, 20.0, {{"highway", "speed_camera"}});
    second += Node(99999, 48.0005, 11.0005, {{"highway", "stop"}, {"name", "Beyond"}});
    const QString v2 = Extract(dir, "v2", Osm(second));
    QVERIFY(!v2.isEmpty());
    ran = KelvoServiceProcess::run({"--db", db, "--import-osm", v2}, 60000);
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    QTRY_VERIFY_WITH_TIMEOUT((near = NearIds(server.Port(), guest, 48.0, 11.0)).size() == 2, 10000);
    // Clients know a site by its wire id, so it must survive the new list. "Beyond" is the harder
    // case: its wire id cannot be worked out again from its key and has to be carried over.
    QCOMPARE(near.value("Kept"), before.value("n500").wireId);
    QCOMPARE(near.value("Beyond"), before.value("n99999").wireId);
    QVERIFY(!near.contains("Deleted"));
    const auto after = StoredSites(db);
    QCOMPARE(after.value("n500").key, before.value("n500").key);
    // The tolerance is one step of the seventh decimal, the resolution of the file. The move is
    // some 450 times larger, so the old position would not pass.
    QVERIFY(std::abs(after.value("n500").latitude - (48.0 + 5.0 / 111195.0)) < 1e-7);
    QCOMPARE(after.value("n99999").key, before.value("n99999").key);
    // One of the cameras from the middle of the list, to show that removing node 501 ahead of it
    // did not shift the ids that follow.
    QCOMPARE(after.value("n1500").wireId, before.value("n1500").wireId);
    QVERIFY(!after.contains("n501"));
    QVERIFY(!after.contains(QString())); // the old CSV-era site went with the new list
}

// Supplies main() with a QCoreApplication and no GUI, so it runs without a display. The moc output
// is included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_OsmImport)
#include "tst_osmimport.moc"
