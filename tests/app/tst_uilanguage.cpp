// The language the program starts in, as the user's environment and settings pick it: run by
// ctest once per case, each in a process of its own (the system's locale is read once), with
// LANG / LANGUAGE set by the case and the language expected in ULVANE_TEST_EXPECT; Ui/Language
// comes from ULVANE_TEST_UI_LANGUAGE when it is set. The program's own start-up loads it.

#include "alerts/AlertHistory.h"
#include "alerts/UlvaneHistory.h"
#include "app/Program.h"
#include "app/Ulvane.h"
#include "common/Language.h"
#include "service/Globals.h"
#include "windows/UlvaneSettings.h"

#include "tests/support/AppFixture.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QTest>
#include <QTimer>

namespace {

// No-break space, as the French texts have before a colon. The texts are compared exactly, so an
// ordinary space there would fail.
const QString nb = QStringLiteral("\u00a0");

// The main window's texts by control, in each language the program may start in.
QMap<QString, QString> mainWindowTexts(const QString& lang)
{
    // Names and texts are paired by index, so each language's list must keep this order and
    // length: "pbSetup" at index 9 goes with "Einstellungen", "Réglages" or "Setup". A control
    // added here needs a text at the same place in all three lists, or at(i) runs past the end.
    const QStringList names{"Frame1",     "Label5",   "Label6",         "Label2",      "Label3",
                            "ckGPS",      "Label1",   "txtCurLocation", "txtGpsState", "pbSetup",
                            "pbSimulate", "pbGetMap", "pbAbout",        "pbHistory"};
    QStringList texts;
    // Anything but "de" and "fr" gets the English texts.
    if (lang == QLatin1String("de"))
        texts = QStringList{"Standortangaben:",
                            "Titel:",
                            "Details:",
                            "Breite:",
                            "Länge:",
                            "Vom GPS-Gerät lesen",
                            "Aktuelle Position:",
                            "k. A.",
                            "GPS: Lesen aus",
                            "Einstellungen",
                            "Standort simulieren",
                            "Karte zeigen",
                            "Info",
                            "Verlauf"};
    else if (lang == QLatin1String("fr"))
        texts = QStringList{"Informations sur le lieu" + nb + ":",
                            "Titre" + nb + ":",
                            "Description" + nb + ":",
                            "Latitude" + nb + ":",
                            "Longitude" + nb + ":",
                            "Lire le récepteur GPS",
                            "Position actuelle" + nb + ":",
                            "N/D",
                            "GPS" + nb + ": lecture désactivée",
                            "Réglages",
                            "Simuler un lieu",
                            "Voir la carte",
                            "À propos",
                            "Historique"};
    else
        texts = QStringList{"Location Information:",
                            "Title:",
                            "Description:",
                            "Latitude:",
                            "Longitude:",
                            "Enable read from GPS Device",
                            "Current Location:",
                            "N/A",
                            "GPS: reading off",
                            "Setup",
                            "Simulate Location",
                            "Get Map",
                            "About",
                            "History"};
    // The map sorts by control name, so the comparison later runs in that order and not in the
    // order of the list above.
    QMap<QString, QString> out;
    for (qsizetype i = 0; i < names.size(); ++i)
        out.insert(names.at(i), texts.at(i));
    return out;
}

// Reads a control's text by its kind. A label's accessible name, when it has one, is taken before
// its text, so for such a label the expected text is the accessible name.
QString shownText(QWidget* w)
{
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* frame = qobject_cast<QGroupBox*>(w))
        return frame->title();
    // A control of another kind gives an empty text, which matches none of the expected ones, so
    // it fails the comparison instead of passing unseen.
    return {};
}

} // namespace

// Both cases rely on the one start-up done in initTestCase(); the language is then fixed for the
// whole process, which is why each language needs a run of its own.
class TestUiLanguage final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    QString m_expect = qEnvironmentVariable("ULVANE_TEST_EXPECT");

private slots:
    void initTestCase()
    {
        // Without this check an unset variable would select the English texts further down. A
        // failure here keeps Qt Test from running the cases at all.
        QVERIFY2(!m_expect.isEmpty(), "ULVANE_TEST_EXPECT names the language expected");
        QByteArray ini = "[Service]\nOrigin=http://127.0.0.1:9\n";
        // The key is written only when the variable is set; otherwise the settings name no
        // language and the choice is left to the environment.
        if (qEnvironmentVariableIsSet("ULVANE_TEST_UI_LANGUAGE"))
            ini += "[Ui]\nLanguage=" + qgetenv("ULVANE_TEST_UI_LANGUAGE") + "\n";
        // The settings have to be in place before SetUpApplication(), since the language is picked
        // during start-up.
        fixture::writeSettings(m_config, ini);
        ulvane::SetUpApplication(); // as main() starts the program
    }

    void theProgramStartsInTheLanguage()
    {
        // English is the case with no text locale; any other expected language must have one.
        QCOMPARE(ulvane::TextLocale().has_value(), m_expect != QLatin1String("en"));
        Globals::Reset();
        fixture::Recorder recorder;
        Ulvane window(recorder.services());
        // Stopped so that no timed location check can change the labels while they are compared.
        window.LocCheckTimer()->stop();
        const QMap<QString, QString> expected = mainWindowTexts(m_expect);
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            auto* control = window.findChild<QWidget*>(it.key());
            // A renamed or removed control fails here under its own name, before shownText() would
            // use the null pointer.
            QVERIFY2(control, qPrintable(it.key()));
            QCOMPARE(shownText(control), it.value());
        }
    }

    // The other windows and Qt's own buttons follow.
    void theOtherWindowsAndQtsOwnButtonsFollow()
    {
        UlvaneSettings setup(1, 4800);
        QTemporaryDir dir;
        // The history database goes into a temporary directory, away from the user's own. Objects
        // go in reverse order, so the window is destroyed before the history it was given, and the
        // directory last.
        ulvane::alerts::AlertHistory history(dir.filePath(QStringLiteral("h.sqlite")));
        ulvane::alerts::UlvaneHistory alerts(history);
        // Qt looks up the texts of its standard buttons in this context. The lookup gives back
        // plain "Cancel" when Qt's own translations aren't loaded, even if the program's are.
        const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
        // The two "Cancel" texts come from different catalogues: the second entry from the
        // program's, the last from Qt's.
        const QStringList shown{
            setup.windowTitle(),
            setup.findChild<QAbstractButton*>(QStringLiteral("pbCancel"))->text(),
            alerts.windowTitle(), cancel};
        if (m_expect == QLatin1String("de"))
            QCOMPARE(shown,
                     (QStringList{"Einstellungen", "Abbrechen", "Alarmverlauf", "Abbrechen"}));
        else if (m_expect == QLatin1String("fr"))
            QCOMPARE(shown,
                     (QStringList{"Paramètres", "Annuler", "Historique des alertes", "Annuler"}));
        else
            QCOMPARE(shown, (QStringList{"Settings", "Cancel", "Alert History", "Cancel"}));
    }
};

QTEST_MAIN(TestUiLanguage)
#include "tst_uilanguage.moc"
