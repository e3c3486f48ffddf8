// The alert history written beside the box, not before it: with another program holding the
// history file (a real SQLite connection with a write lock), the box comes at once and the entry
// follows once the file is free, in the order of the alerts and as they were; the History window
// opened right after an alert shows it; the window's end writes what is still waiting.

#include "alerts/AlertHistory.h"
#include "alerts/UlvaneHistory.h"
#include "tests/alerts/AlertsFixture.h"
#include "tests/alerts/HistoryEntries.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <sqlite3.h>

#include <thread>

using namespace ulvane::alerts;

namespace {

// Another program's connection to the history, holding its write lock until let go.
class HeldHistory final
{
public:
    explicit HeldHistory(const QString& path)
    {
        if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) == SQLITE_OK)
            m_held = exec("BEGIN IMMEDIATE");
    }
    ~HeldHistory()
    {
        release();
        sqlite3_close(m_db);
    }
    HeldHistory(const HeldHistory&) = delete;
    HeldHistory& operator=(const HeldHistory&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            exec("COMMIT");
        m_held = false;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == 0; }

    sqlite3* m_db = nullptr;
    bool m_held = false;
};

QStringList titles(const QString& path)
{
    QStringList out;
    for (const AlertEntry& e : AlertHistory(path).Entries().value_or(QList<AlertEntry>{}))
        out.prepend(e.title); // oldest first
    return out;
}

} // namespace

class TestHistoryWriter final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    fixture::AlertingService m_service;
    std::optional<fixture::Recorder> m_recorder;

    QString path() const { return m_dir.filePath(QStringLiteral("history.sqlite")); }

    AlertServices services()
    {
        AlertServices s = m_recorder->services();
        s.historyPath = path();
        return s;
    }

    // An alert about a site of its own, from a position of its own.
    void alert(Ulvane& w, int n)
    {
        m_service.answerSite(60 + n, 100 + n, "Chemical",
                             "Site " + QByteArray::number(n) + " &amp; &lt;b&gt;co&lt;/b&gt;");
        fixture::alertAt(w, 34.0365f + 0.0001f * float(n));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_service.start());
        m_service.settings("[Alerts]\nNotify=never\n");
    }
    void init()
    {
        Globals::Reset();
        QFile::remove(path());
        AlertHistory earlier(path());
        AlertEntry e = fixture::entry(QStringLiteral("Earlier"));
        QVERIFY(earlier.Record(e)); // a history that another program can hold
        m_recorder.emplace();
    }
    void cleanup() { m_recorder.reset(); }

    void boxComesWhileAnotherProgramHoldsTheHistory()
    {
        HeldHistory other(path());
        QVERIFY(other.held());
        bool heldAtTheBox = false;
        QStringList inTheFileAtTheBox;
        m_recorder->onMessage = [&](const QString&) {
            heldAtTheBox = other.held();
            inTheFileAtTheBox = titles(path());
        };
        Ulvane w(services());
        QElapsedTimer clock;
        clock.start();
        alert(w, 1);
        const qint64 tookMs = clock.elapsed();
        QCOMPARE(m_recorder->messages().size(), 1);
        QVERIFY(heldAtTheBox);
        QCOMPARE(inTheFileAtTheBox, QStringList{"Earlier"}); // the entry waits for the file
        QVERIFY2(tookMs < 1000, qPrintable(QString::number(tookMs))); // not the 2 s of old

        QTest::qWait(300);
        QCOMPARE(titles(path()), QStringList{"Earlier"});
        other.release();
        QTRY_COMPARE_WITH_TIMEOUT(titles(path()), (QStringList{"Earlier", "Site 1 & <b>co</b>"}),
                                  5000);
        const AlertEntry e = AlertHistory(path()).Entries()->first();
        QCOMPARE(e.siteId, 61);
        QCOMPARE(e.distanceFeet, 101);
        QCOMPARE(e.kind, QStringLiteral("Chemical"));
        QCOMPARE(e.latitude, 34.0365f + 0.0001f);
        QCOMPARE(m_recorder->messages().size(), 1); // nothing to tell
    }

    // Written in the order of the alerts, whichever waited; the window's end writes what is
    // still waiting once the other program lets go, within its bound.
    void windowsEndWritesWhatIsWaiting()
    {
        auto other = std::make_unique<HeldHistory>(path());
        QVERIFY(other->held());
        QElapsedTimer clock;
        std::thread release;
        {
            Ulvane w(services());
            for (int n = 1; n <= 3; ++n)
                alert(w, n);
            QCOMPARE(m_recorder->messages().size(), 3);
            // Let go from elsewhere while the window's end waits.
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                other->release();
            });
            clock.start();
        }
        const qint64 endMs = clock.elapsed();
        release.join();
        QCOMPARE(titles(path()), (QStringList{"Earlier", "Site 1 & <b>co</b>", "Site 2 & <b>co</b>",
                                              "Site 3 & <b>co</b>"}));
        QVERIFY2(endMs >= 400 && endMs < 10000, qPrintable(QString::number(endMs)));
    }

    void nothingLostInANormalRun()
    {
        {
            Ulvane w(services());
            for (int n = 1; n <= 5; ++n)
                alert(w, n);
        } // at once: the entries may still be on their way
        const QStringList kept = titles(path());
        QCOMPARE(kept.size(), 6);
        QCOMPARE(kept.last(), QStringLiteral("Site 5 & <b>co</b>"));
        const auto entries = AlertHistory(path()).Entries();
        for (qsizetype i = 1; i < entries->size(); ++i)
            QVERIFY(entries->at(i - 1).id > entries->at(i).id);
    }

    void historyWindowRightAfterAnAlertShowsIt()
    {
        auto other = std::make_unique<HeldHistory>(path());
        QVERIFY(other->held());
        Ulvane w(services());
        w.show();
        alert(w, 7);
        // Let go from elsewhere while the History button waits for the entry.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other->release();
        });
        QStringList shown;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !shown.isEmpty())
                return;
            if (auto* list = modal->findChild<QTreeWidget*>("lvHistory"))
                for (int i = 0; i < list->topLevelItemCount(); ++i)
                    shown << list->topLevelItem(i)->text(UlvaneHistory::TitleColumn);
            modal->close();
        });
        poll.start(10);
        QTest::mouseClick(w.findChild<QPushButton*>("pbHistory"), Qt::LeftButton);
        release.join();
        QCOMPARE(shown, (QStringList{"Site 7 & <b>co</b>", "Earlier"}));
    }
};

QTEST_MAIN(TestHistoryWriter)
#include "tst_historywriter.moc"
