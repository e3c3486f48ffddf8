#include "tests/support/ModalBox.h"
#include "tests/support/StrayEscape.h"
#include "windows/UlvaneSettings.h"

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace {

const QStringList kPorts = {"rb1", "rb2", "rb3", "rb4"};
const QStringList kBauds = {"rb1200", "rb4800", "rb9600", "rb19200"};

// Returns a list, not a single name, so that a comparison with a one-element list also fails when
// no button or two buttons are checked. The result follows the order of `names`, and each name
// must belong to an existing radio button, since the lookup is dereferenced at once.
QStringList checked(const UlvaneSettings& window, const QStringList& names)
{
    QStringList out;
    for (const QString& name : names)
        if (window.findChild<QRadioButton*>(name)->isChecked())
            out << name;
    return out;
}

// Yields null after the warning when no widget has both this name and type T, so a misspelt name
// shows up in the test log.
template <typename T> T* child(const QWidget& window, const char* name)
{
    T* widget = window.findChild<T*>(QLatin1String(name));
    if (!widget)
        qWarning("no control %s", name);
    return widget;
}

// The controls in the window's focus chain from `first` round to it again (the window itself,
// which takes no focus, left out).
QStringList focusChain(const QWidget& window, const char* first)
{
    // `first` must name an existing widget. The test for having come round sits at the end of the
    // loop because the walk begins on `start` itself; the limit of 50 names ends a walk that never
    // returns there.
    QStringList chain;
    QWidget* start = window.findChild<QWidget*>(QLatin1String(first));
    QWidget* w = start;
    do {
        if (w != &window)
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w && w != start && chain.size() < 50);
    return chain;
}

} // namespace

class TestUlvaneSettings final : public QObject
{
    Q_OBJECT
private slots:
    void layout_data()
    {
        // The columns are matched by name and type with the QFETCH calls in layout(), so the two
        // must change together.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        // Geometry is relative to the parent: rb1 at (8, 24) inside Frame1 at (8, 16) lies at (16,
        // 40) in the window. The group boxes therefore have to be the real parents of their
        // buttons, which the parentName column checks.
        QTest::newRow("Frame1") << "Frame1"
                                << "UlvaneSettings"
                                << "COM Port" << QRect(8, 16, 73, 129);
        QTest::newRow("rb1") << "rb1"
                             << "Frame1"
                             << "COM1" << QRect(8, 24, 57, 17);
        QTest::newRow("rb2") << "rb2"
                             << "Frame1"
                             << "COM2" << QRect(8, 48, 57, 17);
        QTest::newRow("rb3") << "rb3"
                             << "Frame1"
                             << "COM3" << QRect(8, 72, 57, 17);
        QTest::newRow("rb4") << "rb4"
                             << "Frame1"
                             << "COM4" << QRect(8, 96, 57, 17);
        QTest::newRow("Baud") << "Baud"
                              << "UlvaneSettings"
                              << "Baud Rate" << QRect(96, 16, 89, 129);
        QTest::newRow("rb1200") << "rb1200"
                                << "Baud"
                                << "1200" << QRect(8, 24, 57, 17);
        QTest::newRow("rb4800") << "rb4800"
                                << "Baud"
                                << "4800" << QRect(8, 48, 57, 17);
        QTest::newRow("rb9600") << "rb9600"
                                << "Baud"
                                << "9600" << QRect(8, 72, 57, 17);
        QTest::newRow("rb19200") << "rb19200"
                                 << "Baud"
                                 << "19200" << QRect(8, 96, 57, 17);
        QTest::newRow("pbOK") << "pbOK"
                              << "UlvaneSettings"
                              << "Ok" << QRect(8, 160, 81, 25);
        QTest::newRow("pbCancel") << "pbCancel"
                                  << "UlvaneSettings"
                                  << "Cancel" << QRect(96, 160, 89, 25);
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QString, parentName);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        UlvaneSettings window(1, 4800);
        QCOMPARE(window.windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(window.size(), QSize(200, 204));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(window.minimumSize(), window.maximumSize());

        QWidget* control = window.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget()->objectName(), parentName);
        QCOMPARE(control->geometry(), geometry);
        // A group box keeps its caption in title(), while radio and push buttons share text()
        // through QAbstractButton, hence the two branches.
        if (auto* frame = qobject_cast<QGroupBox*>(control))
            QCOMPARE(frame->title(), caption);
        else
            QCOMPARE(qobject_cast<QAbstractButton*>(control)->text(), caption);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then
        // press one of them. enterIsUnbound() relies on both properties being off.
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            QVERIFY(!button->autoDefault());
            QVERIFY(!button->isDefault());
        }
    }

    void opensOnChoice_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("portButton");
        QTest::addColumn<QString>("baudButton");
        QTest::newRow("defaults") << 1 << 4800 << "rb1"
                                  << "rb4800";
        QTest::newRow("COM3 19200") << 3 << 19200 << "rb3"
                                    << "rb19200";
        QTest::newRow("COM4 1200") << 4 << 1200 << "rb4"
                                   << "rb1200";
        // Neither 9 nor 2400 has a button, so the window is expected to fall back to COM1 and 4800
        // instead of opening with an empty group.
        QTest::newRow("unknown port and baud") << 9 << 2400 << "rb1"
                                               << "rb4800";
    }
    void opensOnChoice()
    {
        QFETCH(int, port);
        QFETCH(int, baud);
        QFETCH(QString, portButton);
        QFETCH(QString, baudButton);
        // The table holds int because that is what its literals are; the constructor is given
        // int16_t, and the largest value here, 19200, is below the limit of 32767.
        UlvaneSettings window(static_cast<int16_t>(port), static_cast<int16_t>(baud));
        QCOMPARE(checked(window, kPorts), QStringList{portButton});
        QCOMPARE(checked(window, kBauds), QStringList{baudButton});
        QVERIFY(!window.confirmed());
    }

    // Each frame is a group of its own: a click selects one button and clears only its group.
    void groupsAreExclusive()
    {
        // Starts on rb1 and rb4800, so both clicks below change something. The port is clicked
        // first and the baud rate second, which checks the independence of the groups in both
        // directions.
        UlvaneSettings window(1, 4800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(child<QRadioButton>(window, "rb3"), Qt::LeftButton);
        QCOMPARE(checked(window, kPorts), QStringList{"rb3"});
        QCOMPARE(checked(window, kBauds), QStringList{"rb4800"});
        QTest::mouseClick(child<QRadioButton>(window, "rb19200"), Qt::LeftButton);
        QCOMPARE(checked(window, kPorts), QStringList{"rb3"});
        QCOMPARE(checked(window, kBauds), QStringList{"rb19200"});
        QTest::mouseClick(child<QRadioButton>(window, "rb19200"), Qt::LeftButton); // stays selected
        QCOMPARE(checked(window, kBauds), QStringList{"rb19200"});
    }

    void okReportsChoice()
    {
        // Both choices differ from the starting values, so a window that merely returned its
        // constructor arguments would fail the port and baud checks.
        UlvaneSettings window(1, 4800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(child<QRadioButton>(window, "rb3"), Qt::LeftButton);
        QTest::mouseClick(child<QRadioButton>(window, "rb19200"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(window, "pbOK"), Qt::LeftButton);
        QVERIFY(window.confirmed());
        QCOMPARE(window.port(), int16_t(3));
        QCOMPARE(window.baud(), int16_t(19200));
        // Ok has to do three things: record the choice, hide the window and leave the Accepted
        // result that a caller of exec() would receive.
        QVERIFY(!window.isVisible());
        QCOMPARE(window.result(), int(QDialog::Accepted));

        // A new window shows what it is given, not what the last one had.
        UlvaneSettings again(1, 4800);
        QCOMPARE(checked(again, kPorts), QStringList{"rb1"});
        QCOMPARE(checked(again, kBauds), QStringList{"rb4800"});
    }

    void closingWithoutOkConfirmsNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("close box") << "close";
    }
    void closingWithoutOkConfirmsNothing()
    {
        QFETCH(QString, how);
        UlvaneSettings window(2, 9600);
        fixture::OnModal<UlvaneSettings> user([how](UlvaneSettings* modal) {
            fixture::press(modal, "rb4");
            fixture::press(modal, "rb1200");
            if (how == "cancel")
                fixture::press(modal, "pbCancel");
            else
                modal->close();
        });
        QCOMPARE(window.exec(), int(QDialog::Rejected));
        QVERIFY(!window.confirmed());
        QCOMPARE(window.port(), int16_t(2));
        QCOMPARE(window.baud(), int16_t(9600));
    }

    // No button is bound to Escape: wherever the focus is, a stray Escape (sent as the window
    // system sends it) leaves the window open with the choice on screen, confirming nothing.
    void escapeDoesNothing_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::newRow("on Ok") << "pbOK";
        QTest::newRow("on Cancel") << "pbCancel";
        QTest::newRow("on a port") << "rb3";
        QTest::newRow("on a baud rate") << "rb1200";
    }
    void escapeDoesNothing()
    {
        QFETCH(QString, focus);
        UlvaneSettings window(2, 9600);
        fixture::EscapeOutcome escape;
        QStringList choiceAfterEscape;
        fixture::OnModal<UlvaneSettings> user([&](UlvaneSettings* modal) {
            QCOMPARE(modal, &window);
            escape = fixture::pressEscapeWithFocusOn(window, focus);
            choiceAfterEscape = checked(window, kPorts) + checked(window, kBauds);
            window.close();
        });
        QCOMPARE(window.exec(), int(QDialog::Rejected));
        QVERIFY(escape.focused);
        QVERIFY(escape.stillOpen);
        QCOMPARE(choiceAfterEscape, (QStringList{"rb2", "rb9600"}));
        QVERIFY(!window.confirmed());
    }

    // Enter presses no button: the window stays open and nothing is confirmed.
    void enterIsUnbound()
    {
        UlvaneSettings window(1, 4800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Key_Return is the main key and Key_Enter the one on the keypad. QDialog treats both as a
        // press of the default button, so both are tried.
        QTest::keyClick(&window, Qt::Key_Return);
        QTest::keyClick(&window, Qt::Key_Enter);
        QVERIFY(window.isVisible());
        QVERIFY(!window.confirmed());
    }

    void focusAndTabOrder()
    {
        UlvaneSettings window(1, 4800);
        window.show();
        // QApplication::focusWidget() is null while no window of the program is active, so being
        // exposed is not enough here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>(window, "pbOK"));

        // The group boxes appear because the chain links widgets whether or not Tab stops on them.
        // The baud rates run from 19200 down to 1200, the reverse of their order on screen.
        const QStringList expected = {"pbOK", "pbCancel", "Frame1",  "rb1",    "rb2",    "rb3",
                                      "rb4",  "Baud",     "rb19200", "rb9600", "rb4800", "rb1200"};
        QCOMPARE(focusChain(window, "pbOK"), expected);

        // The chain alone does not show where Tab lands, since widgets that refuse tab focus are
        // skipped; one real key press checks the first step.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), child<QWidget>(window, "pbCancel"));
    }
};

// The Q_OBJECT class is defined in this .cpp, so the moc output has to be included after it for
// its meta-object to be built.
QTEST_MAIN(TestUlvaneSettings)
#include "tst_ulvanesettings.moc"
