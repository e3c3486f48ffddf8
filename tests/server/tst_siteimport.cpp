// Loading site lists: the CSV reader's verdict on good and bad rows (with their line
// numbers), all-or-nothing writes, and the real kelvo-service --import, killed midway too, fed
// a huge field or a file without a site, two at once, failing on a full disk or in the
// database; --demo over a database it cannot count.

#include "server/PgConnection.h"
#include "server/SiteImport.h"
#include "server/Storage.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const QByteArray Header = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";

// Opening with WriteOnly empties an existing file, so a path can be used again with new content.
// No text mode is set, so CRLF and odd bytes reach the disk as given. The file closes on return,
// before an importer reads it. A failed open or a short write gives false.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The sites as a server loads them: key -> wire id.
QHash<qint64, int> WireIdsOf(const QString& dbPath)
{
    QHash<qint64, int> ids;
    auto db = kelvo::OpenStorage(dbPath.toStdString());
    if (!db)
        return ids;
    auto source = (*db)->OpenSiteListSource();
    if (!source)
        return ids;
    const auto loaded = (*source)->Read([] { return false; });
    if (!loaded)
        return ids;
    for (std::uint32_t i = 0; i < loaded->index->Size(); ++i) {
        const kelvo::SiteIndex::View site = loaded->index->ViewAt(i);
        ids.insert(site.key, site.wireId);
    }
    return ids;
}

// The first value, a number, that `sql` gives on the database `target`; -1 with a warning.
qint64 NumberIn(const QString& target, const char* sql)
{
    if (target.startsWith("postgresql://")) {
        kelvo::PgConnection conn(target.toStdString(), {}, "");
        auto r = conn.Ensure() ? conn.Query(std::string("SELECT (") + sql + ")::bigint")
                               : kelvo::Result<kelvo::PgResult>(kelvo::Fail("no connection"));
        if (!r || PQntuples(r->get()) != 1) {
            qWarning("%s: %s", sql, r ? "no row" : r.Error().c_str());
            return -1;
        }
        return kelvo::Int8At(r->get(), 0, 0);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    qint64 value = -1;
    if (sqlite3_open_v2(target.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    else
        qWarning("%s: %s", sql, sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// How many of the tables an import builds its list in are left in `target`.
qint64 StagingTables(const QString& target)
{
    return target.startsWith("postgresql://")
               ? NumberIn(target, "SELECT count(*) FROM pg_tables WHERE tablename IN "
                                  "('kelvo_sites_next', 'kelvo_sites_old') AND schemaname = "
                                  "current_schema()")
               : NumberIn(target, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                  "('sites_next', 'sites_old')");
}

// `count` sites from key `first` on, each titled `prefix` and its key, with a description of
// `describe` bytes.
QByteArray SitesCsv(qint64 first, int count, const QByteArray& prefix, int describe = 1)
{
    QByteArray rows = Header;
    const QByteArray description(describe, 'd');
    rows.reserve(count * (describe + 60));
    for (int i = 0; i < count; ++i)
        rows += QByteArray::number(first + i) + ",2," + QByteArray::number(20 + (i % 1000) * 0.01) +
                "," + QByteArray::number(-100 - (i / 1000) * 0.01) + "," + prefix +
                QByteArray::number(first + i) + "," + description + ",,\n";
    return rows;
}

// A connection that stays open beside the imports, as a running server's would: the log is then
// not removed when the importing process closes the database, only emptied if it empties it.
struct OpenBeside
{
    explicit OpenBeside(const QString& path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, "SELECT version FROM site_list", nullptr, nullptr, nullptr);
    }
    ~OpenBeside() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

// Opens the database anew, so the count is what reached the disk and not what an earlier
// connection believed. A database that cannot be opened or counted gives -1, which no expected
// count equals, so an error is never taken for an empty table.
std::int64_t CountSites(const QString& dbPath)
{
    auto db = kelvo::OpenStorage(dbPath.toStdString());
    if (!db)
        return -1;
    return (*db)->SiteCount().ValueOr(-1);
}

} // namespace

class tst_SiteImport final : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void quotedFieldsKeepTheirText();
    void badRowLeavesTheDatabaseAsItWas();
    void commandLineReportsBadRows();
    void nulIsRefusedOnEitherBackend_data();
    void nulIsRefusedOnEitherBackend();
    void killedImportLeavesTheDatabaseAsItWas();
    void importLogStaysNearTheListsSize();
    void hugeFieldRefusedInBoundedMemory();
    void fileWithoutSitesKeepsTheSites();
    void demoOnADamagedDatabaseFails();
    void demoSitesEachHaveTheirOwnWireId();
    void importThatMustShareWireIdsSaysHowMany();
    void importsAtOnceTakeTurns_data();
    void importsAtOnceTakeTurns();
    void failedImportLeavesNothingBehind_data();
    void failedImportLeavesNothingBehind();
    void importOnAFullDiskGivesItsRoomBack();
    void importTimeIsItsCommit();

private:
    // Created with the test object and removed with it, so the databases and lists of all slots
    // stay on disk until the end of the run unless a slot removes its own.
    QTemporaryDir m_dir;
};

// Qt Test pairs this with parse() by the _data suffix and runs parse() once for each row. The
// problems must be listed in the order the parser reports them, as parse() compares them by index.
void tst_SiteImport::parse_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<int>("sites");
    QTest::addColumn<QStringList>("problems"); // "line: part of the reason"

    // The second row sits on the limits: latitude -90 and longitude 180 are still valid, and the
    // last three fields may be empty.
    QTest::newRow("good") << Header + "1,2,34.5,-81.1,A,d,a.jpg,k\n2,2,-90,180,B,,,\n"
                          << 2 << QStringList{};
    // The byte order mark stands before "id" and must not become part of that column's name.
    // Header is constant, so the replacement works on a copy.
    QTest::newRow("CRLF, BOM, no final newline")
        << "\xEF\xBB\xBF" + QByteArray(Header).replace("\n", "\r\n") +
               "1,2,1,1,A,d,,\r\n2,2,1,1,B,d,,"
        << 2 << QStringList{};
    QTest::newRow("columns in another order")
        << QByteArray(
               "title,id,groupid,latitude,longitude,description,imagename,devkeys\nA,1,2,1,1,d,,\n")
        << 1 << QStringList{};
    // The key is 2^63 - 1, the largest a signed 64-bit integer holds.
    QTest::newRow("big key, absolute picture URL")
        << Header + "9223372036854775807,2,1,1,A,d,https://example.org/p.png,\n"
        << 1 << QStringList{};
    QTest::newRow("blank line skipped") << Header + "1,2,1,1,A,d,,\n\n2,2,1,1,B,d,,\n"
                                        << 2 << QStringList{};
    QTest::newRow("bad rows with their lines") << Header + "1,2,1,1,A,d,,\n"
                                                           "0,2,1,1,B,d,,\n"
                                                           "x,2,1,1,C,d,,\n"
                                                           "4,2,91,1,D,d,,\n"
                                                           "5,2,1,abc,E,d,,\n"
                                                           "6,2,1,1,F,d,,,extra\n"
                                                           "1,2,1,1,G,d,,\n"
                                                           "8,2,1,1,H,d,../x.jpg,\n"
                                                           "9,2,1,1,\xFF\xFE,d,,\n"
                                                           "10,two,1,1,J,d,,\n"
                                               << 1
                                               << QStringList{"3: positive integer",
                                                              "4: positive integer",
                                                              "5: latitude",
                                                              "6: longitude",
                                                              "7: expected 8 fields, found 9",
                                                              "8: already on line 2",
                                                              "9: imagename",
                                                              "10: UTF-8",
                                                              "11: groupid"};
    QTest::newRow("line numbers after a quoted line break")
        << Header + "1,2,1,1,\"two\nlines\",d,,\n2,2,1,1,B,d,,\n3,2,1,x,C,d,,\n"
        << 2 << QStringList{"5: longitude"};
    QTest::newRow("unclosed quote") << Header + "1,2,1,1,A,d,,\n2,2,1,1,\"B,d,,\n3,2,1,1,C,d,,\n"
                                    << 1 << QStringList{"3: not closed"};
    QTest::newRow("text after a closing quote") << Header + "1,2,1,1,\"A\"x,d,,\n"
                                                << 0 << QStringList{"2: after a closing quote"};
    QTest::newRow("quote inside a field") << Header + "1,2,1,1,A\"B,d,,\n"
                                          << 0 << QStringList{"2: quote inside"};
    QTest::newRow("missing column")
        << QByteArray("id,groupid,latitude,longitude,title,description,imagename\n") << 0
        << QStringList{"1: \"devkeys\" is missing"};
    // A bad header stops the parse: the row below it yields neither a site nor a second problem.
    QTest::newRow("unknown column")
        << QByteArray(Header).replace("devkeys", "kind") + "1,2,1,1,A,d,,\n"
        << 0 << QStringList{"1: unknown column"};
    QTest::newRow("empty file") << QByteArray() << 0 << QStringList{"0: empty"};
    const QByteArray title(1024, 't'), description(64 * 1024, 'd'),
        image = "https://example.org/" + QByteArray(2048 - 24, 'i') + ".jpg", kinds(1024, 'k');
    QTest::newRow("fields at their limits")
        << Header + "1,2,1,1," + title + "," + description + "," + image + "," + kinds + "\n"
        << 1 << QStringList{};
    // Each of the first four rows is one byte too long in a single field. The last row is sound
    // and must still be read, which shows that the parser finds the next row after giving up on a
    // long field, quoted or not.
    QTest::newRow("fields beyond their limits")
        << Header + "1,2,1,1," + title + "x,d,,\n" + "2,2,1,1,A,\"" + description + "x\",,\n" +
               "3,2,1,1,A,d," + image + "x,\n" + "4,2,1,1,A,d,," + kinds + "x\n" + "5,2,1,1,A,d,,\n"
        << 1
        << QStringList{
               "2: title is longer than 1024 bytes", "3: description is longer than 65536 bytes",
               "4: imagename is longer than 2048 bytes", "5: devkeys is longer than 1024 bytes"};
}

void tst_SiteImport::parse()
{
    QFETCH(QByteArray, csv);
    QFETCH(int, sites);
    QFETCH(QStringList, problems);
    std::vector<kelvo::Site> parsed;
    std::vector<kelvo::ImportProblem> found;
    kelvo::ParseSitesCsv(std::string_view(csv.constData(), csv.size()), parsed, found);
    QCOMPARE(int(parsed.size()), sites);
    QCOMPARE(int(found.size()), problems.size());
    for (int i = 0; i < problems.size(); ++i) {
        const QString expected = problems[i];
        const qsizetype colon = expected.indexOf(':');
        QCOMPARE(int(found[i].line), expected.left(colon).toInt());
        QVERIFY2(QString::fromStdString(found[i].reason).contains(expected.mid(colon + 2)),
                 found[i].reason.c_str());
    }
}

void tst_SiteImport::quotedFieldsKeepTheirText()
{
    // The title holds a comma, the description has doubled quotes and a line break, and the last
    // field is a quoted empty string. All must come out as plain text, with each doubled quote
    // reduced to one.
    const QByteArray csv =
        Header + "1,2,34.5,-81.25,\"Elm, Oak & Pine\",\"say \"\"hi\"\"\nthen go\",a b.jpg,\"\"\n";
    std::vector<kelvo::Site> parsed;
    std::vector<kelvo::ImportProblem> found;
    kelvo::ParseSitesCsv(std::string_view(csv.constData(), csv.size()), parsed, found);
    QVERIFY(found.empty());
    QCOMPARE(parsed.size(), std::size_t(1));
    QCOMPARE(parsed[0].title, std::string("Elm, Oak & Pine"));
    QCOMPARE(parsed[0].description, std::string("say \"hi\"\nthen go"));
    QCOMPARE(parsed[0].imageName, std::string("a b.jpg"));
    QCOMPARE(parsed[0].devKeys, std::string());
    QCOMPARE(parsed[0].latitude, 34.5);
    QCOMPARE(parsed[0].longitude, -81.25);
}

void tst_SiteImport::badRowLeavesTheDatabaseAsItWas()
{
    const QString db = m_dir.filePath("kept.sqlite");
    const QString good = m_dir.filePath("good.csv");
    const QString bad = m_dir.filePath("bad.csv");
    QVERIFY(WriteFile(good, Header + "1,2,1,1,A,d,,\n2,2,1,1,B,d,,\n"));
    QVERIFY(WriteFile(
        bad, Header + "5,2,1,1,C,d,,\n6,2,1,1,D,d,,\n7,2,1,1,E,d,,\n8,2,1,1,F,d,/etc/passwd,\n"));
    auto opened = kelvo::OpenStorage(db.toStdString());
    QVERIFY2(opened, opened.Error().c_str());
    // The first star unwraps the result, the second the pointer it holds; the reference is valid
    // only while opened lives.
    kelvo::Storage& database = **opened;
    const auto first = kelvo::ImportSitesFile(database, good.toStdString());
    QVERIFY(first && first->problems.empty());
    QCOMPARE(database.SiteCount().ValueOr(-1), std::int64_t(2));
    const auto result = kelvo::ImportSitesFile(database, bad.toStdString());
    // A list refused for its rows is still a successful result: the refusal shows in its problems,
    // not as an error.
    QVERIFY(result);
    QCOMPARE(result->problems.size(), std::size_t(1));
    QCOMPARE(result->problems[0].line, std::size_t(5));
    QCOMPARE(database.SiteCount().ValueOr(-1), std::int64_t(2));
}

void tst_SiteImport::commandLineReportsBadRows()
{
    const QString db = m_dir.filePath("cli.sqlite");
    const QString csv = m_dir.filePath("rows.csv");
    QVERIFY(WriteFile(csv, Header + "1,2,1,1,A,d,,\n2,2,1,200,B,d,,\n3,2,1,1,C,d,,\n4,2,1,1,D\n"));
    const auto refused = KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000);
    QCOMPARE(refused.exitCode, 1);
    const QString& err = refused.err;
    QVERIFY2(err.contains(csv + ":3: longitude \"200\""), qPrintable(err));
    QVERIFY2(err.contains(csv + ":5: expected 8 fields, found 5"), qPrintable(err));
    QVERIFY2(err.contains("nothing imported: 2 bad rows"), qPrintable(err));
    QVERIFY(!err.contains('\r')); // no progress bar when stderr is not a terminal
    QCOMPARE(CountSites(db), std::int64_t(0));

    // The same file and database are used again, so this also shows that a refused import does not
    // stand in the way of a corrected one.
    QVERIFY(WriteFile(csv, Header + "1,2,1,1,A,d,,\n2,2,1,2,B,d,,\n"));
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000);
    QCOMPARE(imported.exitCode, 0);
    QVERIFY(imported.out.contains("imported 2 sites"));
    QCOMPARE(CountSites(db), std::int64_t(2));
}

void tst_SiteImport::nulIsRefusedOnEitherBackend_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QString>("reason");
    const QByteArray nul(1, '\0');
    for (const Backend b : {Backend::Sqlite, Backend::Postgres}) {
        const QByteArray name = BackendName(b);
        QTest::newRow(name + ": title") << b << "3,2,1,1,Mi" + nul + "ll,d,,\n"
                                        << "4: title holds a NUL byte";
        QTest::newRow(name + ": quoted description") << b << "3,2,1,1,C,\"a\nb" + nul + "\",,\n"
                                                     << "4: description holds a NUL byte";
        QTest::newRow(name + ": kind") << b << "3,2,1,1,C,d,," + nul + "\n"
                                       << "4: devkeys holds a NUL byte";
    }
}

void tst_SiteImport::nulIsRefusedOnEitherBackend()
{
    QFETCH(Backend, backend);
    QFETCH(QByteArray, row);
    QFETCH(QString, reason);
    QCOMPARE(row.count('\0'), 1);
    QTemporaryDir dir;
    PgSchema schema;
    QString db = dir.filePath("nul.sqlite");
    if (backend == Backend::Postgres) {
        if (PgTestUrl().isEmpty())
            QSKIP(NoPgMessage);
        QVERIFY(schema.Create(PgTestUrl()));
        db = QString::fromUtf8(schema.Url());
    }
    const QString csv = dir.filePath("sites.csv");
    QVERIFY(WriteFile(csv, Header + "1,2,1,1,A,d,,\n2,2,1,1,B,d,,\n"));
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000).exitCode, 0);

    QVERIFY(WriteFile(csv, Header + "1,2,1,1,A,d,,\n2,2,1,1,B,d,,\n" + row + "4,2,1,1,D,d,,\n"));
    const auto refused = KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(csv + ":" + reason), qPrintable(refused.err));
    QVERIFY2(refused.err.contains("nothing imported: 1 bad row"), qPrintable(refused.err));
    QCOMPARE(CountSites(db), std::int64_t(2));
}

void tst_SiteImport::killedImportLeavesTheDatabaseAsItWas()
{
    const QString db = m_dir.filePath("killed.sqlite");
    const QString small = m_dir.filePath("small.csv");
    const QString big = m_dir.filePath("big.csv");
    QVERIFY(WriteFile(small, Header + "1,2,1,1,A,d,,\n2,2,1,1,B,d,,\n3,2,1,1,C,d,,\n"));
    QByteArray rows = Header;
    rows.reserve(60 << 20);
    for (int i = 1; i <= 600'000; ++i) {
        const int row = i / 1000; // a grid of 1000 sites a row
        rows += QByteArray::number(i + 100'000) + ",2," +
                QByteArray::number(20 + (i % 1000) * 0.01) + "," +
                QByteArray::number(-100 - row * 0.01) +
                ",A title long enough to fill the log,A description,pic.jpg,Kind\n";
    }
    QVERIFY(WriteFile(big, rows));

    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", small}, 20000).exitCode, 0);

    QProcess import;
    import.start(KelvoServiceProcess::binary(), {"--db", db, "--import", big});
    QVERIFY(import.waitForStarted());
    // The rows are held in the page cache until the commit writes them: once the write-ahead log
    // grows, the commit is under way; kill the process there. The whole import takes over 20 s
    // under the sanitizers alone, and three times that with the rest of the suite on two cores.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(db + "-wal").size() > (8 << 20) ||
                                 import.state() == QProcess::NotRunning,
                             180000);
    if (import.state() == QProcess::NotRunning)
        QSKIP("the import finished before it could be interrupted");
    import.kill();
    QVERIFY(import.waitForFinished(10000));
    QCOMPARE(CountSites(db), std::int64_t(3));

    // The next import drops what the killed one left before it begins, and leaves nothing.
    QVERIFY(WriteFile(small, Header + "4,2,1,1,D,d,,\n5,2,1,1,E,d,,\n"));
    const auto again = KelvoServiceProcess::run({"--db", db, "--import", small}, 60000);
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    QCOMPARE(CountSites(db), std::int64_t(2));
    QCOMPARE(StagingTables(db), 0);
}

// The import commits in short transactions so that a running service can save accounts
// meanwhile; rows written in an order that touches pages all over a table would be logged
// again at every commit (at 10^7 sites the log passed 30 GB).
void tst_SiteImport::importLogStaysNearTheListsSize()
{
    const QString db = m_dir.filePath("log.sqlite");
    const QString csv = m_dir.filePath("scattered.csv");
    QByteArray rows = Header;
    std::uint64_t x = 88172645463325252ull; // positions scattered: keys and places unrelated
    for (int i = 1; i <= 300'000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        rows += QByteArray::number(i) + ",2," +
                QByteArray::number(25 + static_cast<double>(x % 24000) * 0.001) + "," +
                QByteArray::number(-124 + static_cast<double>(x / 24000 % 57000) * 0.001) +
                ",T,D,,K\n";
    }
    QVERIFY(WriteFile(csv, rows));
    auto opened = kelvo::OpenStorage(db.toStdString());
    QVERIFY2(opened, opened.Error().c_str());
    const auto imported = kelvo::ImportSitesFile(**opened, csv.toStdString());
    QVERIFY(imported && imported->problems.empty());
    // The log file keeps its largest size while the database is open.
    const qint64 log = QFileInfo(db + "-wal").size(), file = QFileInfo(db).size();
    QVERIFY2(log < 2 * file, qPrintable(QString("log %1 bytes, database %2").arg(log).arg(file)));
}

void tst_SiteImport::hugeFieldRefusedInBoundedMemory()
{
    const QString db = m_dir.filePath("huge.sqlite");
    const QString small = m_dir.filePath("before-huge.csv");
    const QString huge = m_dir.filePath("huge.csv");
    QVERIFY(WriteFile(small, Header + "1,2,1,1,A,d,,\n"));
    {
        QFile file(huge);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(Header + "1,2,1,1,A,d,,\n2,2,1,1,\"");
        // One 1 MiB block written 200 times makes the field, so the test itself never holds it
        // whole.
        const QByteArray block(1 << 20, 'x');
        for (int i = 0; i < 200; ++i)
            QCOMPARE(file.write(block), block.size());
        file.write("\",d,,\n3,2,1,1,C,d,,\n");
    }
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", small}, 20000).exitCode, 0);

    // Through peak-rss, to learn the import's own peak memory.
    const auto refused =
        KelvoServiceProcess::run({KelvoServiceProcess::binary(), "--db", db, "--import", huge},
                                 60000, {}, QCoreApplication::applicationDirPath() + "/peak-rss");
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(huge + ":3: title is longer than 1024 bytes"),
             qPrintable(refused.err));
    // The message must name the fault without repeating the field's text.
    QVERIFY2(refused.err.size() < 1000, qPrintable(refused.err.left(1000)));
    QCOMPARE(CountSites(db), std::int64_t(1));
    // The 200 MB field was read as a stream, not into memory.
    static const QRegularExpression peak(QStringLiteral("peak-rss: (\\d+) KiB"));
    const auto match = peak.match(refused.err);
    QVERIFY2(match.hasMatch(), qPrintable(refused.err));
    // 128 MiB is well below the 200 MiB field, so a reader that held the field whole would fail
    // here.
    QVERIFY2(match.captured(1).toLong() < 128 * 1024, qPrintable(match.captured(0)));
    QFile::remove(huge);
}

// An import replaces the whole list, so a file with only a header would delete every site. It is
// refused unless --allow-empty says that this is intended, and the same file is then accepted.
void tst_SiteImport::fileWithoutSitesKeepsTheSites()
{
    const QString db = m_dir.filePath("kept-empty.sqlite");
    const QString good = m_dir.filePath("two.csv");
    const QString empty = m_dir.filePath("header-only.csv");
    QVERIFY(WriteFile(good, Header + "1,2,1,1,A,d,,\n2,2,1,1,B,d,,\n"));
    QVERIFY(WriteFile(empty, Header + "\n"));
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", good}, 20000).exitCode, 0);

    const auto refused = KelvoServiceProcess::run({"--db", db, "--import", empty}, 20000);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("holds no site") && refused.err.contains("--allow-empty"),
             qPrintable(refused.err));
    QCOMPARE(CountSites(db), std::int64_t(2));

    const auto emptied =
        KelvoServiceProcess::run({"--db", db, "--import", empty, "--allow-empty"}, 20000);
    QCOMPARE(emptied.exitCode, 0);
    QCOMPARE(CountSites(db), std::int64_t(0));
}

void tst_SiteImport::demoOnADamagedDatabaseFails()
{
    const QString db = m_dir.filePath("damaged.sqlite");
    {
        auto opened = kelvo::OpenStorage(db.toStdString());
        QVERIFY2(opened, opened.Error().c_str());
        // Enough sites to spread the tables over many pages, which the size check below confirms
        // before the damage is done.
        std::vector<kelvo::Site> sites(5000);
        for (std::size_t i = 0; i < sites.size(); ++i) {
            sites[i].key = static_cast<std::int64_t>(i) + 1;
            sites[i].wireId = static_cast<int>(i) + 1;
            sites[i].title = "A site with a title that fills the pages";
        }
        QVERIFY((*opened)->ReplaceSites(sites, {}).Ok());
    } // closed: the log is folded into the file
    QFile file(db);
    QVERIFY(file.size() > 16 * 4096);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The schema on the first page stays readable; the pages of the tables do not.
    QVERIFY(file.seek(4096));
    // As many bytes are written as were there after the first 4096, so the file keeps its size and
    // only its content is wrong.
    QCOMPARE(file.write(QByteArray(int(file.size()) - 4096, '\xA5')), file.size() - 4096);
    file.close();

    // Port 0 lets the system choose a free one, so a port already in use cannot be the cause of
    // the failure.
    const auto service =
        KelvoServiceProcess::run({"--db", db, "--demo", "--listen", "127.0.0.1:0"}, 20000);
    QCOMPARE(service.exitCode, 1);
    // Said before any site is counted or served: the file and what is wrong with it.
    QVERIFY2(service.err.contains(db) && service.err.contains("malformed"),
             qPrintable(service.err));
    QVERIFY(!service.out.contains("listening"));
}

void tst_SiteImport::demoSitesEachHaveTheirOwnWireId()
{
    // Bayou Gate's key does not fit 16 bits; it must not go out as the id of Old Mill Crossing
    // (key 1), or a client that warned for one stays silent at the other for an hour.
    const QString db = m_dir.filePath("demo-ids.sqlite");
    const QString csv = qEnvironmentVariable("ULVANE_SOURCE_DIR") +
                        QStringLiteral("/resources/demo/demo-sites.csv");
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000);
    QCOMPARE(imported.exitCode, 0);
    QVERIFY2(!imported.err.contains("share"), qPrintable(imported.err));
    const QHash<qint64, int> ids = WireIdsOf(db);
    QCOMPARE(ids.size(), 15);
    const QList<int> values = ids.values();
    QCOMPARE(QSet<int>(values.begin(), values.end()).size(), 15);
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        QVERIFY(it.value() >= 1 && it.value() <= 32767);
        if (it.key() <= 32767)
            QCOMPARE(it.value(), int(it.key()));
    }
    QVERIFY(ids.contains(900001));
}

void tst_SiteImport::importThatMustShareWireIdsSaysHowMany()
{
    // Every id is held by a site's own key: the one big key must share, miles from its partner.
    const QString db = m_dir.filePath("full.sqlite");
    const QString csv = m_dir.filePath("full.csv");
    QByteArray rows = Header;
    for (int i = 1; i <= 32767; ++i) {
        const int row = i / 100; // a grid of 100 sites a row
        rows += QByteArray::number(i) + ",2," + QByteArray::number(20 + (i % 100) * 0.1) + "," +
                QByteArray::number(-100 - row * 0.1) + ",A,d,,\n";
    }
    rows += "5000000000,2,60,10,Far,d,,\n";
    QVERIFY(WriteFile(csv, rows));
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv}, 60000);
    QCOMPARE(imported.exitCode, 0);
    QVERIFY2(imported.err.contains("2 sites share their wire id with another site"),
             qPrintable(imported.err));
    QVERIFY2(!imported.err.contains("within 2 miles"), qPrintable(imported.err));
    const QHash<qint64, int> ids = WireIdsOf(db);
    QCOMPARE(ids.size(), 32768);
    QCOMPARE(ids.value(17), 17);
}

void tst_SiteImport::importsAtOnceTakeTurns_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

// Two real imports of different lists started together: the one that comes second to the
// database waits for the other and says so, and the list at the end is exactly one file's,
// its rows and its image alike: the later one's.
void tst_SiteImport::importsAtOnceTakeTurns()
{
    QFETCH(Backend, backend);
    QTemporaryDir dir;
    PgSchema schema;
    QString db = dir.filePath("turns.sqlite");
    QString table = "sites";
    if (backend == Backend::Postgres) {
        if (PgTestUrl().isEmpty())
            QSKIP(NoPgMessage);
        QVERIFY(schema.Create(PgTestUrl()));
        db = QString::fromUtf8(schema.Url());
        table = "kelvo_sites";
    }
    // Large enough that the writing of one outlasts the start of the other many times over.
    constexpr int Count = 150000;
    const QString a = dir.filePath("a.csv"), b = dir.filePath("b.csv");
    QVERIFY(WriteFile(a, SitesCsv(1, Count, "a")));
    QVERIFY(WriteFile(b, SitesCsv(1000000, Count + 1, "b")));

    QProcess first, second;
    first.start(KelvoServiceProcess::binary(), {"--db", db, "--import", a});
    second.start(KelvoServiceProcess::binary(), {"--db", db, "--import", b});
    QVERIFY(first.waitForStarted() && second.waitForStarted());
    QVERIFY(first.waitForFinished(240000) && second.waitForFinished(240000));
    const QByteArray firstErr = first.readAllStandardError();
    const QByteArray secondErr = second.readAllStandardError();
    QVERIFY2(first.exitCode() == 0, firstErr.constData());
    QVERIFY2(second.exitCode() == 0, secondErr.constData());
    const QByteArray waiting = " is under way: waiting for it to end";
    QVERIFY2(firstErr.contains(waiting) != secondErr.contains(waiting),
             (firstErr + "\n---\n" + secondErr).constData());

    const bool bLast = secondErr.contains(waiting);
    const qint64 firstKey = bLast ? 1000000 : 1;
    const qint64 count = bLast ? Count + 1 : Count;
    const QByteArray rows = ("SELECT count(*) FROM " + table).toUtf8();
    QCOMPARE(NumberIn(db, rows.constData()), count);
    QCOMPARE(NumberIn(db, ("SELECT min(key) FROM " + table).toUtf8().constData()), firstKey);
    QCOMPARE(NumberIn(db, ("SELECT max(key) FROM " + table).toUtf8().constData()),
             firstKey + count - 1);
    QCOMPARE(StagingTables(db), 0);

    auto storage = kelvo::OpenStorage(db.toStdString());
    QVERIFY2(storage, storage.Error().c_str());
    auto source = (*storage)->OpenSiteListSource();
    QVERIFY2(source, source.Error().c_str());
    const auto loaded = (*source)->Read([] { return false; });
    QVERIFY2(loaded, loaded.Error().c_str());
    QVERIFY2(loaded->fromImage, loaded->imageRefused.c_str());
    QCOMPARE(qint64(loaded->index->Size()), count);
    for (std::uint32_t i = 0; i < loaded->index->Size(); ++i) {
        const qint64 key = loaded->index->ViewAt(i).key;
        QVERIFY2(key >= firstKey && key < firstKey + count, qPrintable(QString::number(key)));
    }
}

void tst_SiteImport::failedImportLeavesNothingBehind_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

// An import that the database refuses once its rows are in (here its image) keeps the sites as
// they were and leaves nothing of its own: no table it built the list in, no image, and on
// SQLite no log of what it wrote; the next import goes in as usual.
void tst_SiteImport::failedImportLeavesNothingBehind()
{
    QFETCH(Backend, backend);
    QTemporaryDir dir;
    PgSchema schema;
    QString db = dir.filePath("failed.sqlite");
    if (backend == Backend::Postgres) {
        if (PgTestUrl().isEmpty())
            QSKIP(NoPgMessage);
        QVERIFY(schema.Create(PgTestUrl()));
        db = QString::fromUtf8(schema.Url());
    }
    const QString small = dir.filePath("small.csv"), big = dir.filePath("big.csv");
    QVERIFY(WriteFile(small, SitesCsv(1, 3, "s")));
    QVERIFY(WriteFile(big, SitesCsv(100, 100000, "b", 200)));
    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", small}, 60000).exitCode, 0);
    std::optional<OpenBeside> beside;
    if (backend == Backend::Sqlite) {
        beside.emplace(db);
        sqlite3* writer = nullptr;
        QVERIFY(sqlite3_open(db.toUtf8().constData(), &writer) == SQLITE_OK);
        const int made = sqlite3_exec(writer,
                                      "CREATE TRIGGER refuse BEFORE INSERT ON site_image BEGIN "
                                      "SELECT RAISE(ABORT, 'no room for the image'); END",
                                      nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        QCOMPARE(made, SQLITE_OK);
    } else {
        QVERIFY(RunSql(schema.Url(),
                       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "RAISE EXCEPTION 'no room for the image'; END $$; CREATE TRIGGER refuse "
                       "BEFORE INSERT ON kelvo_site_image FOR EACH ROW EXECUTE FUNCTION refuse()"));
    }
    const auto refused = KelvoServiceProcess::run({"--db", db, "--import", big}, 120000);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("nothing imported") &&
                 refused.err.contains("no room for the image"),
             qPrintable(refused.err));
    QCOMPARE(CountSites(db), std::int64_t(3));
    QCOMPARE(StagingTables(db), 0);
    if (backend == Backend::Sqlite) {
        QCOMPARE(NumberIn(db, "SELECT count(*) FROM site_image WHERE version <> "
                              "(SELECT version FROM site_list)"),
                 0);
        // The list written was about 30 MB: what is left of the log is nothing near it.
        const qint64 log = QFileInfo(db + "-wal").size();
        QVERIFY2(log < (1 << 20), qPrintable(QString("log %1 bytes").arg(log)));
        sqlite3* writer = nullptr;
        QVERIFY(sqlite3_open(db.toUtf8().constData(), &writer) == SQLITE_OK);
        const int dropped = sqlite3_exec(writer, "DROP TRIGGER refuse", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        QCOMPARE(dropped, SQLITE_OK);
    } else {
        QCOMPARE(NumberIn(db, "SELECT count(*) FROM kelvo_site_image WHERE version <> "
                              "(SELECT version FROM kelvo_site_list)"),
                 0);
        QVERIFY(RunSql(schema.Url(), "DROP TRIGGER refuse ON kelvo_site_image"));
    }
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", big}, 120000);
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    QCOMPARE(CountSites(db), std::int64_t(100000));
    QCOMPARE(StagingTables(db), 0);
}

// An import into a small filesystem that it fills: it fails and says why, gives back what it
// wrote (no table it built the list in, a log emptied), and an import of a list that fits goes
// in afterwards. The filesystem is a tmpfs with a size limit in a mount namespace of this
// thread's own, so root only.
void tst_SiteImport::importOnAFullDiskGivesItsRoomBack()
{
    if (::geteuid() != 0)
        QSKIP("needs root, for a small filesystem of its own");
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP(qPrintable(QString("no mount namespace of its own: ") + std::strerror(errno)));
    QTemporaryDir small;
    QVERIFY(small.isValid());
    QVERIFY2(::mount("tmpfs", small.path().toUtf8().constData(), "tmpfs", 0, "size=96m") == 0,
             std::strerror(errno));
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{small.path().toUtf8()};

    const QString db = small.filePath("sites.sqlite");
    const QString fits = m_dir.filePath("fits.csv"), tooBig = m_dir.filePath("too-big.csv");
    QVERIFY(WriteFile(fits, SitesCsv(1, 2000, "f", 100)));
    // About 75 MB of rows and as much again of image: more than the filesystem holds.
    QVERIFY(WriteFile(tooBig, SitesCsv(10000, 50000, "t", 1500)));
    const auto first = KelvoServiceProcess::run({"--db", db, "--import", fits}, 60000);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    const OpenBeside beside(db);

    const auto full = KelvoServiceProcess::run({"--db", db, "--import", tooBig}, 120000);
    QCOMPARE(full.exitCode, 1);
    QVERIFY2(full.err.contains("nothing imported") && full.err.contains("full"),
             qPrintable(full.err));
    QVERIFY2(!full.err.contains("stays until the next import"), qPrintable(full.err));
    QCOMPARE(StagingTables(db), 0);
    QCOMPARE(CountSites(db), std::int64_t(2000));
    const qint64 log = QFileInfo(db + "-wal").size();
    QVERIFY2(log < (1 << 20), qPrintable(QString("log %1 bytes").arg(log)));

    const auto again = KelvoServiceProcess::run({"--db", db, "--import", fits}, 60000);
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    QCOMPARE(StagingTables(db), 0);
    QCOMPARE(WireIdsOf(db).size(), 2000);
}

QTEST_GUILESS_MAIN(tst_SiteImport)
// The time an import is noted at (kelvo_sites_last_import_timestamp_seconds) is its commit's,
// not its start's: an import held up in its transaction is noted after the wait.
void tst_SiteImport::importTimeIsItsCommit()
{
    if (PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);
    PgSchema schema;
    QVERIFY(schema.Create(PgTestUrl()));
    const QString db = QString::fromUtf8(schema.Url());
    const QString csv = m_dir.filePath("commit.csv");
    QVERIFY(WriteFile(csv, Header + "1,2,1,1,A,d,,\n"));

    QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", csv}, 30000).exitCode, 0);

    // The table of the import notes held for 5 s by another session: the next import waits
    // for it in the middle of its transaction.
    QProcess holder;
    holder.start(QStringLiteral("psql"),
                 {db, "-qAt", "-c", "BEGIN", "-c", "LOCK TABLE kelvo_imports", "-c",
                  "SELECT 'held'", "-c", "SELECT pg_sleep(5)", "-c", "COMMIT"});
    QVERIFY(holder.waitForStarted());
    QVERIFY(holder.waitForReadyRead(10000)); // held
    const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv}, 30000);
    QCOMPARE(imported.exitCode, 0);
    const qint64 committedAfter = QDateTime::currentSecsSinceEpoch() - 1;
    QVERIFY(holder.waitForFinished(10000));

    auto storage = kelvo::OpenStorage(db.toStdString());
    QVERIFY(storage);
    const auto last = (*storage)->LastImport();
    QVERIFY(last && *last);
    QVERIFY2((*last)->at >= committedAfter,
             qPrintable(QString::number((*last)->at) + " < " + QString::number(committedAfter)));
}

#include "tst_siteimport.moc"
