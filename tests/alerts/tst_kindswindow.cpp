// The Kinds window on real widgets: the kinds met so far from the program's own file, each
// switched by the keyboard, the rule; OK writes alerts.ini whole and leaves Ulvane.ini as the
// user wrote it.

#include "alerts/AlertChoices.h"
#include "alerts/KindsWindow.h"
#include "alerts/RoadSettings.h"
#include "tests/support/AppFixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace ulvane::alerts;

// Each case starts with the same hand-written Ulvane.ini and no choices file, then goes through
// the real read and write functions or the window itself. The settings come in two layers: what
// the choices file holds is laid over Ulvane.ini, which supplies the rest. Cases therefore check
// the merged result and also compare Ulvane.ini byte for byte, so a write that lands in the wrong
// file shows up.
class TestKindsWindow final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;

    QByteArray ulvaneIni() const
    {
        QFile f(m_config.filePath(QStringLiteral("Ulvane/Ulvane.ini")));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private slots:
    void init()
    {
        // Rule=seed gives the rule something to differ from: a "road" read back later can only
        // come from the choices file.
        fixture::writeSettings(m_config, "[Alerts]\nRule=seed\nLeadSeconds=9\n");
        QFile::remove(AlertChoicesPath());
    }

    void choicesRoundTrip_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::newRow("plain") << QStringList{QStringLiteral("Speed camera")};
        // These would break a naive INI list: the comma splits values, "=" and ";" end a key or
        // start a comment, brackets look like a section, quotes and backslashes are escapes, and
        // the umlaut tests the encoding.
        QTest::newRow("signs INI holds dear") << QStringList{
            QStringLiteral("a, b"), QStringLiteral("x=y;z"), QStringLiteral("[Kinds]"),
            QStringLiteral("\"quoted\" \\ back"), QStringLiteral("Bahnübergang")};
    }
    void choicesRoundTrip()
    {
        QFETCH(QStringList, kinds);
        AlertChoices c;
        c.rule = QStringLiteral("road");
        c.seenKinds = kinds;
        c.mutedKinds = {kinds.last()};
        QVERIFY(WriteAlertChoices(c));
        QCOMPARE(ReadAlertChoices(), c);
        QCOMPARE(ReadRoadSettings().rule, AlertRule::Road); // laid over Ulvane.ini's seed
        QCOMPARE(ReadRoadSettings().leadSeconds, 9.0);      // the rest stays Ulvane.ini's
        QCOMPARE(ulvaneIni(), QByteArray("[Alerts]\nRule=seed\nLeadSeconds=9\n"));
    }

    void unwritableFolderFails()
    {
        AlertChoices c;
        c.rule = QStringLiteral("road");
        // /proc takes no new folders, even from root, so the write fails whoever runs the test.
        QVERIFY(!WriteAlertChoices(c, QStringLiteral("/proc/ulvane-none/alerts.ini")));
    }

    void keyboardSwitchesAKindAndTheRule()
    {
        // Rule and muted kinds stay unset, so the window has to fall back to the seed rule and
        // show both kinds checked.
        AlertChoices seen;
        seen.seenKinds = {QStringLiteral("Speed camera"), QStringLiteral("Level crossing")};
        QVERIFY(WriteAlertChoices(seen));

        KindsWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* list = w.findChild<QListWidget*>(QStringLiteral("lvKinds"));
        auto* rule = w.findChild<QCheckBox*>(QStringLiteral("ckRoadRule"));
        QVERIFY(list && rule);
        QVERIFY(!list->accessibleName().isEmpty());
        QVERIFY(!rule->accessibleName().isEmpty());
        QCOMPARE(list->count(), 2);
        QVERIFY(!rule->isChecked()); // Ulvane.ini's seed
        QCOMPARE(list->item(0)->checkState(), Qt::Checked);

        list->setFocus();
        // Space toggles the current item, so row 1, "Level crossing", must be made current first.
        list->setCurrentRow(1);
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(list->item(1)->checkState(), Qt::Unchecked);
        rule->setFocus();
        QTest::keyClick(rule, Qt::Key_Space);
        QVERIFY(rule->isChecked());

        w.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        const AlertChoices saved = ReadAlertChoices();
        QCOMPARE(saved.rule, std::optional<QString>(QStringLiteral("road")));
        QCOMPARE(saved.mutedKinds, QStringList{QStringLiteral("Level crossing")});
        QCOMPARE(saved.seenKinds, seen.seenKinds);
        QCOMPARE(ulvaneIni(), QByteArray("[Alerts]\nRule=seed\nLeadSeconds=9\n"));
    }
};

QTEST_MAIN(TestKindsWindow)
#include "tst_kindswindow.moc"
