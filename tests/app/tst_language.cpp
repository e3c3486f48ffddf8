// The program in German and French and in metres, on the real windows: the warning and the
// spoken text from the real alert path, the history's distances, dates and numbers, and every
// control's text in its designed place, left to right and right to left.

#include "alerts/AlertHistory.h"
#include "alerts/UlvaneHistory.h"
#include "app/ProgramFont.h"
#include "app/Ulvane.h"
#include "common/Language.h"
#include "service/Globals.h"
#include "windows/KelvoLocations.h"
#include "windows/UlvaneSettings.h"

#include "tests/alerts/HistoryEntries.h"
#include "tests/support/AppFixture.h"
#include "tests/support/ModalBox.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTreeWidget>

#include <optional>

namespace {

// A no-break space looks like a plain one in source and in failure messages, so the expected texts
// spell it out by this name wherever the program must not let a line break fall.
const QString nb = QStringLiteral("\u00a0");

// What keeps a control's text from being read whole in its place; empty when nothing does.
QString unfit(QWidget* w)
{
    const QFontMetrics fm = w->fontMetrics();
    // Shared by the single-line checks below. It names the control, its text and both widths, so a
    // failure shows which translation is too long and by how much.
    const auto tooWide = [&](const QString& text, int needed, int room) {
        return QStringLiteral("%1 \"%2\": %3 px wide in %4")
            .arg(w->objectName(), text)
            .arg(needed)
            .arg(room);
    };
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QString text = label->text();
        if (text.isEmpty())
            return {};
        // A wrapping label has a fixed width and grows downwards, so its height decides: a text
        // that wraps to 34 px in a label 17 px high is reported.
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            return needed > label->height() ? QStringLiteral("%1 \"%2\": %3 px high in %4")
                                                  .arg(w->objectName(), text)
                                                  .arg(needed)
                                                  .arg(label->height())
                                            : QString();
        }
        // The label's margin applies on both sides, hence twice; contentsRect() has already taken
        // off the frame.
        const int room = label->contentsRect().width() - 2 * label->margin();
        const int needed = fm.horizontalAdvance(text);
        return needed > room ? tooWide(text, needed, room) : QString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QStyleOptionButton option;
        // initFrom() copies the widget's rectangle, font metrics, state and layout direction, so
        // the style answers for the control as it really stands.
        option.initFrom(button);
        option.text = button->text();
        // The ampersand marks the shortcut letter and is not drawn, so "&Ja" is measured as "Ja".
        const int needed = fm.horizontalAdvance(QString(option.text).remove(QLatin1Char('&')));
        // These two values are for push buttons, whose style margin comes off the contents
        // rectangle. Check boxes and radio buttons replace them below: their contents rectangle
        // already leaves out the indicator, so no margin is taken off.
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, w);
        if (qobject_cast<QCheckBox*>(w)) {
            contents = QStyle::SE_CheckBoxContents;
            margin = 0;
        } else if (qobject_cast<QRadioButton*>(w)) {
            contents = QStyle::SE_RadioButtonContents;
            margin = 0;
        }
        const int room = w->style()->subElementRect(contents, &option, w).width() - margin;
        return needed > room ? tooWide(option.text, needed, room) : QString();
    }
    if (auto* frame = qobject_cast<QGroupBox*>(w)) {
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        // The style is asked for the title's place with both the label and the frame switched on,
        // as the box is drawn with them.
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label =
            w->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, w);
        // The style places the title, so the test is whether that rectangle stays inside the box;
        // a title that starts too far right fails as well as one that is too wide.
        return !frame->rect().contains(label)
                   ? tooWide(frame->title(), label.width(), frame->width())
                   : QString();
    }
    // Only the column headings are judged, not the cells, and the findings for all columns are
    // joined into one string.
    if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
        QStringList out;
        const QHeaderView* header = tree->header();
        const int margin = 2 * w->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const int arrow = w->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
        for (int i = 0; i < tree->columnCount(); ++i) {
            const QString text = tree->headerItem()->text(i);
            // Room for the sort arrow is counted in each column, sorted or not, so a heading still
            // fits when the user sorts by it.
            const int needed = header->fontMetrics().horizontalAdvance(text) + margin + arrow;
            if (needed > header->sectionSize(i))
                out << tooWide(text, needed, header->sectionSize(i));
        }
        return out.join(QStringLiteral("; "));
    }
    // Other kinds of widget, such as lists and plain containers, have no text check here;
    // problems() still looks at the place of item views.
    return {};
}

// Every text of the window that does not fit, and every control that lies outside its parent.
QStringList problems(QWidget* window)
{
    QStringList out;
    // findChildren() goes down through all levels, so controls inside group boxes and panels are
    // covered too.
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // isVisibleTo() tells whether the control would show once the window does, so controls the
        // program hides are left out. Names starting with qt_ belong to Qt's own inner widgets,
        // such as a scroll area's viewport.
        if (!w->isVisibleTo(window) || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (const QString p = unfit(w); !p.isEmpty())
            out << p;
        // The controls the user reads or works; the picture panel clips its picture by design.
        const auto* label = qobject_cast<QLabel*>(w);
        // Labels without text, among them the picture, are left out along with plain containers;
        // the rest go on to the check of their place.
        if (!(label && !label->text().isEmpty()) && !qobject_cast<QAbstractButton*>(w) &&
            !qobject_cast<QGroupBox*>(w) && !qobject_cast<QAbstractItemView*>(w))
            continue;
        // A child's geometry() is in its parent's coordinates, so it is compared with the parent's
        // rect(), which starts at 0,0. A child that is a window of its own has screen coordinates
        // and is skipped.
        const QWidget* parent = w->parentWidget();
        if (parent && !w->isWindow() && !parent->rect().contains(w->geometry()))
            out << QStringLiteral("%1 (%2) lies outside %3")
                       .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()),
                            parent->objectName());
    }
    return out;
}

} // namespace

// Language, layout direction, settings and Globals are shared by the whole process, so each case
// sets what it needs before it builds a window, and init() and cleanup() put the rest back. The
// server runs throughout and is given a new FindNear answer by the warning cases.
class TestLanguage final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    QTemporaryDir m_data;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder;
    // Filled by the speech function from services() in place of a voice; init() empties it, so a
    // case sees its own texts alone.
    QStringList m_spoken;

    // The lines in more must open their own section, such as [Alerts], or their keys would fall
    // under [Service]. Called with nothing, it leaves the origin alone, which is how cleanup()
    // drops a case's units and rule.
    void settings(const QByteArray& more)
    {
        fixture::writeSettings(m_config,
                               "[Service]\nOrigin=" + m_server.origin().toLatin1() + "\n" + more);
    }
    // The distance is in feet and is part of the server's answer, which lets a row choose it
    // freely while the coordinates stay the same. Empty devkeys make a site without a kind. The
    // server must be listening already, as its origin goes into the picture's address.
    QByteArray site(int id, int distance, const QByteArray& devkeys)
    {
        return fixture::location(id, "34.0366", "-81.1327", "Old Mill", "Grain silo by the river",
                                 m_server.origin().toLatin1() + "/pictures/mill.png", distance,
                                 devkeys);
    }
    // Starts from the recorder's services, so init() must have made one. Notifications go nowhere
    // unless a case puts in its own function, spoken texts go to m_spoken, and the history is kept
    // in the temporary directory, away from the user's.
    ulvane::alerts::AlertServices services()
    {
        ulvane::alerts::AlertServices s = m_recorder->services();
        s.notification = [](const QString&, const QImage&) {};
        s.speech = [this](const QString& text) { m_spoken << text; };
        s.historyPath = m_data.filePath(QStringLiteral("history.sqlite"));
        return s;
    }
    static void language(const QString& lang)
    {
        const QString loaded = ulvane::LoadTranslation(lang);
        // English is the language of the source texts, so no translation is loaded and the result
        // is empty; for the others the name must come back, or the case would go on to compare
        // English texts.
        QCOMPARE(loaded, lang == QLatin1String("en") ? QString() : lang);
    }

private slots:
    void initTestCase()
    {
        // Comes first because the settings and the site answers below contain the server's origin.
        QVERIFY(m_server.listen());
        settings({});
        ulvane::SetProgramFont(); // the windows' own font, as the program sets it
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        // The one site in this list is what Simulate Location offers in textsFitTheirPlaces; the
        // warning cases get theirs from FindNear.
        m_server.setAnswer(fixture::servicePath + "GetLocationsByGroup",
                           ScriptedAnswer::xml(fixture::locations(site(3, 0, "Level crossing"))));
        m_server.setAnswer("/pictures/mill.png", fixture::pngAnswer(40, 30));
    }
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
        m_spoken.clear();
    }
    void cleanup()
    {
        m_recorder.reset();
        // The translation and the layout direction belong to the application, not to a window, so
        // they would otherwise carry over into the next case.
        ulvane::LoadTranslation(QStringLiteral("en"));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        settings({});
    }

    // The feet values sit at the edges of rounding and grammar: 1 and 2 for the lower limit and
    // the singular, 999 and 1000 for rounding down and up and for a number of four digits, which
    // is shown without a thousands separator.
    void warningInEachLanguageAndUnit_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("units");
        QTest::addColumn<int>("feet");
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("spoken");
        const QByteArray lc = "Level crossing";
        const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        // English: the design's sentence; metres rounded to the nearest, but a site 1 ft away
        // (0.3 m) is never "within 0 metres".
        row("en feet 1") << "en" << QByteArray("feet") << 1 << lc
                         << "WARNING! You are within 1 feet of a Level crossing site."
                         << "Level crossing site, 1 feet.";
        row("en feet 2") << "en" << QByteArray("feet") << 2 << lc
                         << "WARNING! You are within 2 feet of a Level crossing site."
                         << "Level crossing site, 2 feet.";
        row("en feet 999") << "en" << QByteArray("feet") << 999 << lc
                           << "WARNING! You are within 999 feet of a Level crossing site."
                           << "Level crossing site, 999 feet.";
        row("en feet 1000") << "en" << QByteArray("feet") << 1000 << lc
                            << "WARNING! You are within 1000 feet of a Level crossing site."
                            << "Level crossing site, 1000 feet.";
        // 1 ft is 0.3048 m and would round to 0, so the lower limit of 1 applies. At 2 ft, 0.6096
        // m rounds to 1 by itself.
        row("en metres 1: not 0") << "en" << QByteArray("metres") << 1 << lc
                                  << "WARNING! You are within 1 metres of a Level crossing site."
                                  << "Level crossing site, 1 metres.";
        row("en metres 2") << "en" << QByteArray("metres") << 2 << lc
                           << "WARNING! You are within 1 metres of a Level crossing site."
                           << "Level crossing site, 1 metres.";
        // 999 ft is 304.4952 m and goes down to 304; 1000 ft in the next row is 304.8 m and goes
        // up to 305.
        row("en metres 999") << "en" << QByteArray("metres") << 999 << lc
                             << "WARNING! You are within 304 metres of a Level crossing site."
                             << "Level crossing site, 304 metres.";
        row("en metres 1000") << "en" << QByteArray("metres") << 1000 << lc
                              << "WARNING! You are within 305 metres of a Level crossing site."
                              << "Level crossing site, 305 metres.";
        // The capital in "Metres" is deliberate: the unit is read without regard to case. 433 ft
        // is 131.98 m, shown as 132.
        row("en metres 433") << "en" << QByteArray("Metres") << 433 << lc
                             << "WARNING! You are within 132 metres of a Level crossing site."
                             << "Level crossing site, 132 metres.";
        // Covers the other spelling of the unit, and the sentence used when the site has no kind.
        // 625 ft is exactly 190.5 m, and the half goes up to 191.
        row("en meters, no kind")
            << "en" << QByteArray("meters") << 625 << QByteArray()
            << "WARNING! You are within 191 metres of an Ondari Weapons of Mass Destruction site."
            << "Ondari Weapons of Mass Destruction site, 191 metres.";
        // A unit the program does not know falls back to feet, with the number unchanged.
        row("en unknown unit") << "en" << QByteArray("yards") << 250 << lc
                               << "WARNING! You are within 250 feet of a Level crossing site."
                               << "Level crossing site, 250 feet.";

        // A no-break space joins number and unit in the written warning, while the spoken texts
        // have a plain one. The two-argument arg() fills both places at once, and the kind stays
        // as the server sent it.
        const QString de =
            QStringLiteral("WARNUNG! Sie sind höchstens %1") + nb +
            QStringLiteral("%2 von einem Standort vom Typ „Level crossing“ entfernt.");
        row("de feet 1") << "de" << QByteArray("feet") << 1 << lc << de.arg("1", "Fuß")
                         << "Standort Level crossing, 1 Fuß.";
        row("de feet 2") << "de" << QByteArray("feet") << 2 << lc << de.arg("2", "Fuß")
                         << "Standort Level crossing, 2 Fuß.";
        row("de feet 999") << "de" << QByteArray("feet") << 999 << lc << de.arg("999", "Fuß")
                           << "Standort Level crossing, 999 Fuß.";
        row("de feet 1000") << "de" << QByteArray("feet") << 1000 << lc << de.arg("1000", "Fuß")
                            << "Standort Level crossing, 1000 Fuß.";
        row("de metres 1: not 0") << "de" << QByteArray("metres") << 1 << lc << de.arg("1", "Meter")
                                  << "Standort Level crossing, 1 Meter.";
        row("de metres 2") << "de" << QByteArray("metres") << 2 << lc << de.arg("1", "Meter")
                           << "Standort Level crossing, 1 Meter.";
        row("de metres 999") << "de" << QByteArray("metres") << 999 << lc << de.arg("304", "Meter")
                             << "Standort Level crossing, 304 Meter.";
        row("de metres 1000") << "de" << QByteArray("metres") << 1000 << lc
                              << de.arg("305", "Meter") << "Standort Level crossing, 305 Meter.";
        // Without a kind the sentence is worded differently from start to end, so it is written
        // out and not built from the template.
        row("de metres, no kind")
            << "de" << QByteArray("metres") << 433 << QByteArray()
            << "WARNUNG! Sie sind höchstens 132" + nb +
                   "Meter von einem Standort von Ondari-Massenvernichtungswaffen entfernt."
            << "Standort von Ondari-Massenvernichtungswaffen, 132 Meter.";

        // French puts a no-break space before the exclamation mark and inside the quotation marks
        // as well, so these four are part of the expected text along with the one between number
        // and unit.
        const QString fr = QStringLiteral("ATTENTION") + nb +
                           QStringLiteral("! Vous êtes à moins de %1") + nb +
                           QStringLiteral("%2 d’un site de type «") + nb +
                           QStringLiteral("Level crossing") + nb + QStringLiteral("».");
        // The singular "pied" belongs to 1 and the plural "pieds" starts at 2, unlike German,
        // where "Fuß" serves for both.
        row("fr feet 1") << "fr" << QByteArray("feet") << 1 << lc << fr.arg("1", "pied")
                         << "Site Level crossing, 1 pied.";
        row("fr feet 2") << "fr" << QByteArray("feet") << 2 << lc << fr.arg("2", "pieds")
                         << "Site Level crossing, 2 pieds.";
        row("fr feet 999") << "fr" << QByteArray("feet") << 999 << lc << fr.arg("999", "pieds")
                           << "Site Level crossing, 999 pieds.";
        row("fr feet 1000") << "fr" << QByteArray("feet") << 1000 << lc << fr.arg("1000", "pieds")
                            << "Site Level crossing, 1000 pieds.";
        row("fr metres 1: not 0") << "fr" << QByteArray("metres") << 1 << lc << fr.arg("1", "mètre")
                                  << "Site Level crossing, 1 mètre.";
        // The singular follows the number shown, not the feet behind it: 2 ft becomes 1 metre, so
        // it must read "mètre".
        row("fr metres 2") << "fr" << QByteArray("metres") << 2 << lc << fr.arg("1", "mètre")
                           << "Site Level crossing, 1 mètre.";
        row("fr metres 999") << "fr" << QByteArray("metres") << 999 << lc << fr.arg("304", "mètres")
                             << "Site Level crossing, 304 mètres.";
        row("fr metres 1000") << "fr" << QByteArray("metres") << 1000 << lc
                              << fr.arg("305", "mètres") << "Site Level crossing, 305 mètres.";
        row("fr feet, no kind") << "fr" << QByteArray("feet") << 250 << QByteArray()
                                << "ATTENTION" + nb + "! Vous êtes à moins de 250" + nb +
                                       "pieds d’un site d’armes de destruction massive ondari."
                                << "Site d’armes de destruction massive ondari, 250 pieds.";
    }
    void warningInEachLanguageAndUnit()
    {
        QFETCH(QString, lang);
        QFETCH(QByteArray, units);
        QFETCH(int, feet);
        QFETCH(QByteArray, kind);
        QFETCH(QString, warning);
        QFETCH(QString, spoken);
        // Language and settings are in place before the window is built, so its texts and the
        // alert both use them.
        language(lang);
        settings("[Alerts]\nUnits=" + units + "\nSpeak=true\n");
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::locations(site(11, feet, kind))));
        Ulvane w(services());
        // With the timer stopped, the check called below is the only one, so exactly one message
        // and one spoken text can be expected.
        w.LocCheckTimer()->stop();
        // A position about 0.0001 degrees from the site is set by hand, with no receiver involved.
        // The distance in the warning still comes from the answer, as the rows show by changing it
        // while this position stays.
        Globals::CurrentLatitude = 34.0365f;
        Globals::CurrentLongitude = -81.13267f;
        Globals::PositionKnown = -1;
        w.ProximityCheck();
        // Comparing the whole list checks the count along with the wording: a second warning for
        // the same site would fail.
        QCOMPARE(m_recorder->messages(), QStringList{warning});
        QCOMPARE(m_spoken, QStringList{spoken});
    }

    // The road rule's spoken and notified text, from the real alert path: the answer judged,
    // the warning window up, the notification and the speech handed the same text.
    void roadWarningInEachLanguageAndUnit_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("units");
        QTest::addColumn<int>("feet");
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("ahead");
        const QByteArray lc = "Level crossing";
        const QString ondari = QStringLiteral("Ondari Weapons of Mass Destruction site");
        const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        // Feet as a driver hears them (50 ft steps), metres from the exact length (10 m steps);
        // nearer than either step, no number.
        row("en feet 433") << "en" << QByteArray("feet") << 433 << lc
                           << "WARNING! You are within 433 feet of a Level crossing site."
                           << "Level crossing ahead, 400 feet";
        // The two texts round differently: 433 ft is 131.98 m, which the window shows as 132 and
        // the voice gives as 130.
        row("en metres 433") << "en" << QByteArray("metres") << 433 << lc
                             << "WARNING! You are within 132 metres of a Level crossing site."
                             << "Level crossing ahead, 130 metres";
        row("en metres 999") << "en" << QByteArray("metres") << 999 << lc
                             << "WARNING! You are within 304 metres of a Level crossing site."
                             << "Level crossing ahead, 300 metres";
        // 30 ft is less than one 50 ft step, so the spoken text leaves the distance out; the
        // window still gives the exact number.
        row("en feet 30: here") << "en" << QByteArray("feet") << 30 << lc
                                << "WARNING! You are within 30 feet of a Level crossing site."
                                << "Level crossing ahead";
        // 30 ft is 9.144 m: the window rounds it to 9, but it is short of the first 10 m step, so
        // nothing is spoken for it.
        row("en metres 30: here") << "en" << QByteArray("metres") << 30 << lc
                                  << "WARNING! You are within 9 metres of a Level crossing site."
                                  << "Level crossing ahead";
        // Here 190.5 m is 191 in the window and 190 in the voice. The article "an" belongs to the
        // written sentence alone.
        row("en metres, no kind") << "en" << QByteArray("metres") << 625 << QByteArray()
                                  << "WARNING! You are within 191 metres of an " + ondari + "."
                                  << ondari + " ahead, 190 metres";

        const QString de =
            QStringLiteral("WARNUNG! Sie sind höchstens %1") + nb +
            QStringLiteral("%2 von einem Standort vom Typ „Level crossing“ entfernt.");
        // The spoken feet go down to the step below, not to the nearest one: 433 lies closer to
        // 450, yet 400 is said.
        row("de feet 433") << "de" << QByteArray("feet") << 433 << lc << de.arg("433", "Fuß")
                           << "Level crossing voraus, in 400 Fuß";
        // After "in" German needs the dative "Metern", while the written warning has "Meter", so
        // the spoken unit cannot be taken from the warning's text.
        row("de metres 433") << "de" << QByteArray("metres") << 433 << lc << de.arg("132", "Meter")
                             << "Level crossing voraus, in 130 Metern";
        row("de metres 999") << "de" << QByteArray("metres") << 999 << lc << de.arg("304", "Meter")
                             << "Level crossing voraus, in 300 Metern";
        row("de feet 30: here") << "de" << QByteArray("feet") << 30 << lc << de.arg("30", "Fuß")
                                << "Level crossing voraus";
        row("de metres, no kind")
            << "de" << QByteArray("metres") << 625 << QByteArray()
            << "WARNUNG! Sie sind höchstens 191" + nb +
                   "Meter von einem Standort von Ondari-Massenvernichtungswaffen entfernt."
            << "Standort von Ondari-Massenvernichtungswaffen voraus, in 190 Metern";

        const QString fr = QStringLiteral("ATTENTION") + nb +
                           QStringLiteral("! Vous êtes à moins de %1") + nb +
                           QStringLiteral("%2 d’un site de type «") + nb +
                           QStringLiteral("Level crossing") + nb + QStringLiteral("».");
        row("fr feet 433") << "fr" << QByteArray("feet") << 433 << lc << fr.arg("433", "pieds")
                           << "Level crossing devant vous, à 400 pieds";
        row("fr metres 433") << "fr" << QByteArray("metres") << 433 << lc << fr.arg("132", "mètres")
                             << "Level crossing devant vous, à 130 mètres";
        row("fr metres 999") << "fr" << QByteArray("metres") << 999 << lc << fr.arg("304", "mètres")
                             << "Level crossing devant vous, à 300 mètres";
        row("fr metres 30: here") << "fr" << QByteArray("metres") << 30 << lc
                                  << fr.arg("9", "mètres") << "Level crossing devant vous";
        // 625 ft lies halfway between two steps and is spoken as 600, the lower one.
        row("fr feet, no kind") << "fr" << QByteArray("feet") << 625 << QByteArray()
                                << "ATTENTION" + nb + "! Vous êtes à moins de 625" + nb +
                                       "pieds d’un site d’armes de destruction massive ondari."
                                << "Site d’armes de destruction massive ondari devant vous, à "
                                   "600 pieds";
    }
    void roadWarningInEachLanguageAndUnit()
    {
        QFETCH(QString, lang);
        QFETCH(QByteArray, units);
        QFETCH(int, feet);
        QFETCH(QByteArray, kind);
        QFETCH(QString, warning);
        QFETCH(QString, ahead);
        language(lang);
        // Rule=road leads to the warning window in place of the message box, and Notify=always
        // makes the notification part of the result whatever the window's state.
        settings("[Alerts]\nRule=road\nUnits=" + units + "\nSpeak=true\nNotify=always\n");
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::locations(site(11, feet, kind))));
        // The notification function holds a reference to this list, so it is declared before the
        // window and outlives it.
        QStringList notified;
        ulvane::alerts::AlertServices s = services();
        s.notification = [&notified](const QString& text, const QImage&) { notified << text; };
        Ulvane w(s);
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 34.0365f;
        Globals::CurrentLongitude = -81.13267f;
        Globals::PositionKnown = -1;
        w.ProximityCheck();
        // The warning window must exist before its text is read in the next line; with none, the
        // case stops here.
        QVERIFY(w.RoadWarning());
        QCOMPARE(w.RoadWarning()->text(), warning);
        QCOMPARE(notified, QStringList{ahead});
        QCOMPARE(m_spoken, QStringList{ahead});
        QVERIFY(m_recorder->messages().isEmpty()); // no modal box under the road rule
    }

    // With metres the history shows both; with a translation its dates and numbers are the
    // locale's; the exports are untouched (their own tests).
    void historyInEachLanguageAndUnit_data()
    {
        // The rows give only the distance; title, kind, time and position in the expected cells
        // come from fixture::entry and the test's title, so a change there changes all rows.
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QByteArray>("units");
        QTest::addColumn<int>("feet");
        QTest::addColumn<QStringList>("header");
        QTest::addColumn<QStringList>("row");
        QTest::newRow("en feet") << "en" << QByteArray("feet") << 433
                                 << QStringList{"Time", "Title", "Kind", "Distance (feet)",
                                                "Position"}
                                 << QStringList{"2026-12-22 09:15:03", "Old Mill", "Level crossing",
                                                "433", "34.0366, -81.1327"};
        // In metres the unit moves from the heading into the cell, because the cell holds two
        // units: 1000 ft is 304.8 m, shown as 305 m with the feet in brackets.
        QTest::newRow("en metres")
            << "en" << QByteArray("metres") << 1000
            << QStringList{"Time", "Title", "Kind", "Distance", "Position"}
            << QStringList{"2026-12-22 09:15:03", "Old Mill", "Level crossing", "305 m (1000 ft)",
                           "34.0366, -81.1327"};
        // German has a point between thousands and a comma for decimals, so the two coordinates
        // are parted by a semicolon; with a comma they could not be told apart. The English rows
        // keep the year-first date.
        QTest::newRow("de feet") << "de" << QByteArray("feet") << 1000
                                 << QStringList{"Zeitpunkt", "Titel", "Art", "Entfernung (Fuß)",
                                                "Position"}
                                 << QStringList{"22.12.2026 09:15:03", "Old Mill", "Level crossing",
                                                "1.000", "34,0366; −81,1327"};
        QTest::newRow("de metres")
            << "de" << QByteArray("metres") << 433
            << QStringList{"Zeitpunkt", "Titel", "Art", "Entfernung", "Position"}
            << QStringList{"22.12.2026 09:15:03", "Old Mill", "Level crossing",
                           "132" + nb + "m (433" + nb + "Fuß)", "34,0366; −81,1327"};
        // French adds a no-break space before the semicolon too, and shortens feet to "pi" in the
        // cell, though the warnings write "pieds" in full.
        QTest::newRow("fr metres")
            << "fr" << QByteArray("metres") << 433
            << QStringList{"Date et heure", "Titre", "Type", "Distance", "Position"}
            << QStringList{"22/12/2026 09:15:03", "Old Mill", "Level crossing",
                           "132" + nb + "m (433" + nb + "pi)", "34,0366" + nb + "; −81,1327"};
    }
    void historyInEachLanguageAndUnit()
    {
        QFETCH(QString, lang);
        QFETCH(QByteArray, units);
        QFETCH(int, feet);
        QFETCH(QStringList, header);
        QFETCH(QStringList, row);
        language(lang);
        settings("[Alerts]\nUnits=" + units + "\n");
        // A fresh directory for each row keeps the history at the one entry recorded below, which
        // the item count relies on.
        QTemporaryDir dir;
        ulvane::alerts::AlertHistory history(dir.filePath(QStringLiteral("h.sqlite")));
        ulvane::alerts::AlertEntry e = fixture::entry(QStringLiteral("Old Mill"), 7, feet);
        QVERIFY(history.Record(e));
        // Built after the entry is recorded and never shown; its list is read as the constructor
        // left it.
        ulvane::alerts::UlvaneHistory window(history);
        auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("lvHistory"));
        QCOMPARE(tree->topLevelItemCount(), 1);
        QStringList shownHeader;
        QStringList shownRow;
        for (int i = 0; i < tree->columnCount(); ++i) {
            shownHeader << tree->headerItem()->text(i);
            shownRow << tree->topLevelItem(0)->text(i);
        }
        // The locale's minus sign is what Qt's data say for it: U+2212 in German and French.
        const QString minus = QLocale(lang).negativeSign();
        // The rows are written with U+2212, and this puts in the sign that the Qt in use gives for
        // the language. English rows contain a plain hyphen, so the replacement leaves them as
        // they are.
        for (QString& cell : row)
            cell.replace(QStringLiteral("−"), minus);
        QCOMPARE(shownHeader, header);
        QCOMPARE(shownRow, row);
    }

    // The standard buttons come from Qt's own translation of the same language.
    void standardButtonsInTheLanguage()
    {
        language(QStringLiteral("de"));
        QTemporaryDir dir;
        ulvane::alerts::AlertHistory history(dir.filePath(QStringLiteral("h.sqlite")));
        ulvane::alerts::AlertEntry e = fixture::entry(QStringLiteral("Old Mill"));
        QVERIFY(history.Record(e));
        ulvane::alerts::UlvaneHistory window(history);
        QString question;
        QStringList buttons;
        // The handler must be in place before pbClear is pressed, since that press blocks while
        // the question is open. It copies the texts out, because the box is no longer there when
        // they are compared, and answers No to close it.
        fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
            question = box->text();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            fixture::press(box, QMessageBox::No);
        });
        fixture::press(&window, "pbClear");
        QCOMPARE(question, QStringLiteral("Den Alarm aus dem Verlauf löschen? Das lässt sich nicht "
                                          "rückgängig machen."));
        // The order of the buttons depends on the platform's style, so they are sorted before the
        // comparison.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("&Ja"), QStringLiteral("&Nein")}));
    }

    void textsFitTheirPlaces_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        // Three languages in two directions give six rows. The direction is set apart from the
        // language, so the mirrored layout is tried with the same texts, although none of the
        // three is written right to left.
        for (const char* lang : {"en", "de", "fr"}) {
            QTest::addRow("%s", lang) << QString::fromLatin1(lang) << Qt::LeftToRight;
            QTest::addRow("%s right to left", lang) << QString::fromLatin1(lang) << Qt::RightToLeft;
        }
    }
    void textsFitTheirPlaces()
    {
        QFETCH(QString, lang);
        QFETCH(Qt::LayoutDirection, direction);
        language(lang);
        // Set before any window is built, so all four windows below are laid out in this
        // direction.
        QGuiApplication::setLayoutDirection(direction);
        settings("[Alerts]\nUnits=metres\n");

        Ulvane main(services());
        main.LocCheckTimer()->stop();
        main.show();
        // Waiting until the window is exposed makes sure that it has its final sizes before
        // problems() measures them.
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QVERIFY2(problems(&main).isEmpty(), qPrintable(problems(&main).join(QLatin1Char('\n'))));

        // The list window as Simulate Location opens it; the position it hands back is shown.
        QStringList listProblems;
        // The list window is modal and is gone once pbSimulate's press returns, so it is measured
        // inside the handler and the result checked afterwards.
        fixture::OnModal<KelvoLocations> user([&](KelvoLocations* list) {
            listProblems = problems(list);
            auto* lines = list->findChild<QListWidget*>(QStringLiteral("lbLocations"));
            lines->setCurrentRow(0);
            fixture::press(list, "pbUse");
        });
        fixture::press(&main, "pbSimulate");
        QVERIFY2(listProblems.isEmpty(), qPrintable(listProblems.join(QLatin1Char('\n'))));
        // A text other than "N/A" proves that the position was taken over, so the second look at
        // the main window measures the label with real, longer content.
        QVERIFY(main.findChild<QLabel*>(QStringLiteral("txtCurLocation"))->text() !=
                QStringLiteral("N/A"));
        QVERIFY2(problems(&main).isEmpty(), qPrintable(problems(&main).join(QLatin1Char('\n'))));

        UlvaneSettings setup(1, 4800);
        setup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&setup));
        QVERIFY2(problems(&setup).isEmpty(), qPrintable(problems(&setup).join(QLatin1Char('\n'))));

        QTemporaryDir dir;
        ulvane::alerts::AlertHistory history(dir.filePath(QStringLiteral("h.sqlite")));
        ulvane::alerts::AlertEntry e = fixture::entry(QStringLiteral("Old Mill"));
        // One recorded entry gives the history window a filled list, so it is measured as a user
        // would see it.
        QVERIFY(history.Record(e));
        ulvane::alerts::UlvaneHistory alerts(history);
        alerts.show();
        QVERIFY(QTest::qWaitForWindowExposed(&alerts));
        QVERIFY2(problems(&alerts).isEmpty(),
                 qPrintable(problems(&alerts).join(QLatin1Char('\n'))));
    }
};

// The class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// here, after the class.
QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
