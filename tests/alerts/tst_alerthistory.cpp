// The alert history on disk: what goes in comes out, newest first and unchanged; a file that
// is not a readable history of this version is set aside with its bytes intact and a new one
// begun; a place that cannot hold a history is told, never a crash.

#include "alerts/AlertHistory.h"
#include "tests/alerts/HistoryEntries.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <sqlite3.h>

using namespace ulvane::alerts;

namespace {

// Runs the statements through SQLite itself instead of AlertHistory, so a test can build or spoil
// a file in ways the class has no call for. sqlite3_open makes a missing file but not its folder,
// so the folder has to exist first, by mkpath or by writeHistory.
void runSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    // The message is copied out before sqlite3_free releases SQLite's buffer. Freeing a null
    // pointer does nothing, so success needs no branch of its own.
    const QString message = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The test functions share no files: init() gives each run, and each data row, a new temporary
// directory, and path() names a history inside it. A test that needs a file already in place
// builds it before its own AlertHistory looks.
class TestAlertHistory final : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;

    // The folder Ulvane is not made here. Tests that go straight to Record(), such as
    // entriesComeBackUnchanged, therefore also depend on AlertHistory making the folder itself.
    QString path() const { return m_dir->filePath(QStringLiteral("Ulvane/history.sqlite")); }

    // A real history of this version with one entry, closed.
    void writeHistory()
    {
        AlertHistory h(path());
        AlertEntry e = fixture::entry(QStringLiteral("Kept"));
        QVERIFY(h.Record(e));
    }

private slots:
    void init()
    {
        // Qt Test calls init() before each test function and again for each data row. Assigning
        // the new directory destroys the earlier QTemporaryDir, which deletes its files with it.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void defaultPlaceFollowsXdgDataHome()
    {
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dir->path().toLocal8Bit());
        QCOMPARE(AlertHistory::DefaultPath(), path());
        qputenv("XDG_DATA_HOME", saved);
    }

    void entriesComeBackUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "Old Mill";
        QTest::newRow("markup") << "<b>Bold</b> &amp; <script>x</script>";
        // The zero character is joined as a QChar so that it counts as part of the text: seven
        // characters in all. Storage that stopped at a C string's end would give back three.
        QTest::newRow("control characters") << QStringLiteral("a\a\x1b") + QChar(0) + "z\r\n";
        QTest::newRow("right to left") << QString::fromUtf8("מעבר חציה \u202Eabc");
        QTest::newRow("SQL") << "'); DROP TABLE alerts; --";
        QTest::newRow("100 KB") << fixture::hugeText();
    }
    void entriesComeBackUnchanged()
    {
        QFETCH(QString, text);
        {
            AlertHistory h(path());
            QVERIFY(!QFileInfo::exists(path())); // nothing is made before the first use
            QSignalSpy changed(&h, &AlertHistory::changed);
            AlertEntry first = fixture::entry(QStringLiteral("First"), 1, 400);
            AlertEntry odd = fixture::entry(text, 2, 90);
            odd.description = text;
            odd.kind = text;
            QVERIFY(h.Record(first));
            QVERIFY(h.Record(odd));
            QVERIFY(odd.id > first.id);
            // No event loop runs in between, so both signals must have been emitted by the time
            // the calls returned, one for each entry stored.
            QCOMPARE(changed.size(), 2);
            QCOMPARE(h.TakeNotice(), QString());
        }
        AlertHistory reopened(path());
        const auto entries = reopened.Entries();
        // Entries() returns an optional: no value means the history could not be read, which is
        // different from an empty list.
        QVERIFY(entries);
        QCOMPARE(entries->size(), 2);
        const AlertEntry& e = entries->at(0); // newest first
        QCOMPARE(e.title, text);
        QCOMPARE(e.description, text);
        QCOMPARE(e.kind, text);
        QCOMPARE(e.siteId, 2);
        QCOMPARE(e.distanceFeet, 90);
        QCOMPARE(e.localTime, QStringLiteral("2026-12-22T09:15:03"));
        QCOMPARE(e.utcTime, QStringLiteral("2026-12-22T14:15:03Z"));
        QCOMPARE(e.siteLatitude, 34.0366f);
        QCOMPARE(e.siteLongitude, -81.1327f);
        QCOMPARE(e.latitude, 34.0365f);
        QCOMPARE(e.longitude, -81.13267f);
        QCOMPARE(entries->at(1).title, QStringLiteral("First"));
        QCOMPARE(reopened.TakeNotice(), QString());
    }

    // A history of the format before the cache's mark keeps every entry, gains the mark (off for
    // the old entries) and takes new entries with it.
    void historyOfTheFormatBeforeIsKept()
    {
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        // The table is written out by hand as version 1 had it, with twelve columns and none for
        // the cache's mark. Its one row lets the test see that the change of format carries old
        // data over.
        runSql(path(), "PRAGMA application_id=1431066184; PRAGMA user_version=1;"
                       "CREATE TABLE alerts(id INTEGER PRIMARY KEY, local_time TEXT NOT NULL,"
                       " utc_time TEXT NOT NULL, site_id INTEGER NOT NULL, title TEXT NOT NULL,"
                       " description TEXT NOT NULL, kind TEXT NOT NULL, distance INTEGER NOT NULL,"
                       " site_latitude REAL NOT NULL, site_longitude REAL NOT NULL,"
                       " latitude REAL NOT NULL, longitude REAL NOT NULL);"
                       "INSERT INTO alerts VALUES(1, '2026-01-02T03:04:05', '2026-01-02T08:04:05Z',"
                       " 5, 'Old', 'd', 'k', 120, 1, 2, 3, 4);");
        {
            AlertHistory h(path());
            AlertEntry cached = fixture::entry(QStringLiteral("Cached"), 6, 300);
            cached.fromCache = true;
            QVERIFY(h.Record(cached));
            QCOMPARE(h.TakeNotice(), QString());
        }
        AlertHistory reopened(path());
        const auto entries = reopened.Entries();
        QVERIFY(entries);
        QCOMPARE(entries->size(), 2);
        QCOMPARE(entries->at(0).title, QStringLiteral("Cached"));
        QVERIFY(entries->at(0).fromCache);
        QCOMPARE(entries->at(1).title, QStringLiteral("Old"));
        QCOMPARE(entries->at(1).distanceFeet, 120);
        QVERIFY(!entries->at(1).fromCache);
        QCOMPARE(reopened.TakeNotice(), QString());
    }

    // kind picks the branch that spoils the file in the test; "damaged" has no branch by name and
    // falls to the last one. reason must be part of the notice, so rewording a notice in
    // AlertHistory means changing these rows.
    void unreadableFileIsSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason"); // a word of the notice
        QTest::newRow("not SQLite") << "garbage"
                                    << "not an SQLite database";
        QTest::newRow("another program's database") << "foreign"
                                                    << "not an Ulvane alert history";
        QTest::newRow("another version's history") << "version"
                                                   << "another version";
        QTest::newRow("damaged history") << "damaged"
                                         << "damaged";
        QTest::newRow("history without its table") << "no table"
                                                   << "missing";
    }
    void unreadableFileIsSetAside()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        if (kind == QLatin1String("garbage")) {
            QFile f(path());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(5000, 'x'));
        } else if (kind == QLatin1String("foreign")) {
            // A sound SQLite database, but without the application id that
            // historyOfTheFormatBeforeIsKept writes: SQLite leaves that at 0 unless it is set.
            runSql(path(), "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES('Ann');");
        } else if (kind == QLatin1String("version")) {
            writeHistory();
            runSql(path(), "PRAGMA user_version=99;");
        } else if (kind == QLatin1String("no table")) {
            writeHistory();
            runSql(path(), "DROP TABLE alerts;");
        } else {
            writeHistory();
            // SQLite applies a new page size to an existing database when VACUUM rebuilds it, so
            // the two go together. The first page then ends at byte 1024, where the overwriting
            // below begins.
            runSql(path(), "PRAGMA page_size=1024; VACUUM;");
            // Every page after the first overwritten: the header still says it is ours.
            QFile f(path());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 1024);
            f.seek(1024);
            // The length keeps the file's size as it was: a file of 3072 bytes gets 2048 bytes
            // from offset 1024.
            f.write(QByteArray(f.size() - 1024, '\xA5'));
        }
        // The QFile objects of the branches are closed by now and their buffers written out, so
        // these are the bytes on disk that the file set aside must match.
        const QByteArray before = contents(path());

        AlertHistory h(path());
        AlertEntry e = fixture::entry(QStringLiteral("New"));
        QVERIFY(h.Record(e));
        const QString notice = h.TakeNotice();
        QVERIFY2(notice.contains(reason), qPrintable(notice));

        const QStringList aside = QDir(QFileInfo(path()).absolutePath())
                                      .entryList({QStringLiteral("history.sqlite.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QVERIFY2(notice.contains(aside[0]), qPrintable(notice));
        QCOMPARE(contents(QFileInfo(path()).absolutePath() + "/" + aside[0]), before);

        const auto entries = h.Entries();
        QVERIFY(entries);
        // For the kinds made with writeHistory() this also shows that the old entry "Kept" was not
        // carried into the new history.
        QCOMPARE(entries->size(), 1);
        QCOMPARE(entries->at(0).title, QStringLiteral("New"));
        QCOMPARE(h.TakeNotice(), QString()); // told once
    }

    // SQLite takes a file of zero bytes as a database with nothing in it yet, so there is no
    // content to keep and no notice to give.
    void emptyFileIsTakenAsANewHistory()
    {
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        AlertHistory h(path());
        AlertEntry e = fixture::entry(QStringLiteral("New"));
        QVERIFY(h.Record(e));
        QCOMPARE(h.TakeNotice(), QString());
        // One file in the folder means that no copy was set aside, and that no journal was left
        // beside the history although h is still open.
        QCOMPARE(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files).size(), 1);
    }

    void placeThatCannotHoldAHistory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder is a file") << "file";
        QTest::newRow("history is a folder") << "folder";
    }
    void placeThatCannotHoldAHistory()
    {
        QFETCH(QString, kind);
        if (kind == QLatin1String("file")) {
            QFile f(m_dir->filePath(QStringLiteral("Ulvane")));
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(path()));
        }
        AlertHistory h(path());
        AlertEntry e = fixture::entry(QStringLiteral("Lost"));
        QVERIFY(!h.Record(e));
        const QString notice = h.TakeNotice();
        QVERIFY2(notice.contains(QLatin1String("not being recorded")), qPrintable(notice));
        // Both calls report the failure by their result, while the notice comes with the first; a
        // caller can't rely on the notice to learn that a later entry was lost.
        QVERIFY(!h.Record(e));
        QCOMPARE(h.TakeNotice(), QString()); // not told again at every alert
        QVERIFY(!h.Entries());
        // Nothing of the user's was moved away.
        QCOMPARE(
            QFileInfo(kind == QLatin1String("file") ? m_dir->filePath("Ulvane") : path()).exists(),
            true);
    }

    void clearDeletesEveryEntry()
    {
        AlertHistory h(path());
        for (int i = 0; i < 3; ++i) {
            AlertEntry e = fixture::entry(QStringLiteral("Secret %1").arg(i), i);
            QVERIFY(h.Record(e));
        }
        QSignalSpy changed(&h, &AlertHistory::changed);
        QVERIFY(h.Clear());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(h.Entries()->size(), 0);
        // SQLite as a rule leaves a deleted row's bytes in the file until the space is used again,
        // so the raw file is searched and not the table.
        QVERIFY(!contents(path()).contains("Secret")); // not left in the file's free pages
        AlertEntry e = fixture::entry(QStringLiteral("After"));
        QVERIFY(h.Record(e));
        QCOMPARE(h.Entries()->size(), 1);
    }

    void twoProgramsShareOneHistory()
    {
        AlertHistory a(path());
        AlertHistory b(path());
        AlertEntry first = fixture::entry(QStringLiteral("From A"));
        AlertEntry second = fixture::entry(QStringLiteral("From B"));
        QVERIFY(a.Record(first));
        QVERIFY(b.Record(second));
        // This call returns the entry that b wrote, so Entries() reads the shared file and not a
        // list that a keeps for itself.
        QCOMPARE(a.Entries()->size(), 2);
        QCOMPARE(a.TakeNotice(), QString());
        QCOMPARE(b.TakeNotice(), QString());
    }

    void historyMadeByAnotherProgramMeanwhileIsKept()
    {
        // One program makes the history while others look at the file they find: what a
        // looker sees half-way through the making is no reason to set the file aside. The
        // moment is a matter of luck, so it is tried many times, each look a fresh one.
        constexpr int Rounds = 200;
        constexpr int Lookers = 3;
        for (int round = 0; round < Rounds; ++round) {
            const QString file = m_dir->filePath(QStringLiteral("r%1/history.sqlite").arg(round));
            QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
            std::atomic<int> ready{0};
            bool written = false;
            std::atomic<int> sawIt{0};
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                AlertHistory a(file);
                AlertEntry e = fixture::entry(QStringLiteral("Made"));
                ++ready;
                // Three lookers and the maker make four, so the loop ends once ready passes
                // Lookers, in all the threads at nearly the same moment. It spins rather than
                // sleeps to keep the starts close together.
                while (ready <= Lookers) {
                }
                written = a.Record(e);
            });
            for (int l = 0; l < Lookers; ++l)
                threads.emplace_back([&] {
                    ++ready;
                    while (ready <= Lookers) {
                    }
                    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
                        // A new object for each look, so nothing learnt from a half-made file is
                        // carried to the next. A failed or empty look is not an error here; it is
                        // repeated for up to 20 seconds.
                        AlertHistory b(file);
                        const auto seen = b.Entries();
                        if (seen && seen->size() == 1 &&
                            seen->at(0).title == QLatin1String("Made")) {
                            ++sawIt;
                            break;
                        }
                    }
                });
            // Joined before any check: QVERIFY returns from the function when it fails, and
            // destroying a std::thread that is still joinable ends the program. The threads also
            // use this round's locals by reference.
            for (std::thread& t : threads)
                t.join();
            const QStringList files = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files);
            QVERIFY2(files == QStringList{QStringLiteral("history.sqlite")},
                     qPrintable(QStringLiteral("round %1: %2").arg(round).arg(files.join(' '))));
            QVERIFY(written);
            QCOMPARE(sawIt.load(), Lookers);
        }
    }
};

QTEST_GUILESS_MAIN(TestAlertHistory)
#include "tst_alerthistory.moc"
