// The service's texts at an alert, through the window's real alert path: what is kept of a
// huge title, description or kind (capped, ending in "…"), and bidirectional controls, which
// the box, the notification, the speech and the title label leave out while the history keeps
// the text as it came.

#include "alerts/AlertHistory.h"
#include "app/Ulvane.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {

const QString Rlo = QStringLiteral("\u202E");

} // namespace

class TestSiteText final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder;
    QStringList m_notified;
    QStringList m_spoken;

    ulvane::alerts::AlertServices services()
    {
        ulvane::alerts::AlertServices s = m_recorder->services();
        s.notification = [this](const QString& text, const QImage&) { m_notified << text; };
        s.speech = [this](const QString& text) { m_spoken << text; };
        s.historyPath = m_config.filePath(QStringLiteral("history.sqlite"));
        return s;
    }
    void answerNear(const QByteArray& title, const QByteArray& desc, const QByteArray& kind)
    {
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::locations(fixture::location(
                               11, "34.0366", "-81.1327", title, desc, {}, 250, kind))));
    }
    // One alert at the demo position; the history's newest entry afterwards.
    ulvane::alerts::AlertEntry alert(Ulvane& w)
    {
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 34.0365f;
        Globals::CurrentLongitude = -81.13267f;
        Globals::PositionKnown = -1;
        w.ProximityCheck();
        // The entry is written beside the box, on the history's own thread, within moments.
        ulvane::alerts::AlertHistory history(m_config.filePath(QStringLiteral("history.sqlite")));
        std::optional<QList<ulvane::alerts::AlertEntry>> entries;
        for (QDeadlineTimer deadline(30000); !deadline.hasExpired(); QTest::qWait(20))
            if ((entries = history.Entries()) && !entries->isEmpty())
                break;
        return entries && !entries->isEmpty() ? entries->first() : ulvane::alerts::AlertEntry{};
    }
    static QString label(Ulvane& w, const char* name)
    {
        return w.findChild<QLabel*>(QString::fromLatin1(name))->text();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Alerts]\nNotify=always\nSpeak=true\n");
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
    }
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
        m_notified.clear();
        m_spoken.clear();
        QFile::remove(m_config.filePath(QStringLiteral("history.sqlite")));
    }
    void cleanup() { m_recorder.reset(); }

    void bidiControlsAreNeitherShownNorSpoken()
    {
        // Written as "Gas 250 feet" but shown with the override as "teef 052 saG"; the kind
        // would turn " site." and the distance before it around in the warning.
        const QByteArray rlo = "\xE2\x80\xAE", lri = "\xE2\x81\xA6", pdi = "\xE2\x81\xA9";
        answerNear(rlo + "Old " + lri + "Mill" + pdi, "Grain " + rlo + "silo", rlo + "Chemical");
        Ulvane w(services());
        const ulvane::alerts::AlertEntry kept = alert(w);

        const QString warning =
            QStringLiteral("WARNING! You are within 250 feet of a Chemical site.");
        QCOMPARE(m_recorder->messages(), QStringList{warning});
        QCOMPARE(m_notified, QStringList{warning});
        QCOMPARE(m_spoken, QStringList{"Chemical site, 250 feet."});
        QCOMPARE(label(w, "txtTitle"), QStringLiteral("Old Mill"));
        // The history keeps the texts as the service gave them.
        QCOMPARE(kept.title, QStringLiteral("\u202EOld \u2066Mill\u2069"));
        QCOMPARE(kept.kind, Rlo + "Chemical");
        QCOMPARE(kept.description, "Grain " + Rlo + "silo");
    }

    void hugeTextsAreKeptCapped()
    {
        // The sizes an answer reached in the field: a 15 MB title and a 14 MB description.
        const QByteArray title = QByteArray(15'000'000, 't');
        const QByteArray desc = QByteArray(14'000'000, 'd');
        const QByteArray kind = "Gas" + QByteArray(2'000'000, 'k');
        answerNear(title, desc, kind);
        Ulvane w(services());
        const ulvane::alerts::AlertEntry kept = alert(w);

        const QString ellipsis = QStringLiteral("\u2026");
        const QString cappedTitle = QString(1021, u't') + ellipsis; // 1024 bytes of UTF-8
        const QString cappedDesc = QString(64 * 1024 - 3, u'd') + ellipsis;
        const QString cappedKind = "Gas" + QString(1018, u'k') + ellipsis;
        QCOMPARE(kept.title, cappedTitle);
        QCOMPARE(kept.description, cappedDesc);
        QCOMPARE(kept.kind, cappedKind);
        QCOMPARE(label(w, "txtTitle"), cappedTitle);
        QCOMPARE(label(w, "txtDescription"), cappedDesc);
        QCOMPARE(m_recorder->messages(),
                 QStringList{"WARNING! You are within 250 feet of a " + cappedKind + " site."});
    }
};

QTEST_MAIN(TestSiteText)
#include "tst_sitetext.moc"
