#include "service/Globals.h"
#include "tests/support/ModalBox.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/Seams.h"
#include "tests/support/StrayEscape.h"
#include "windows/KelvoLocations.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

struct Site
{
    QByteArray title;
    QByteArray latitude;
    QByteArray longitude;
};

QByteArray escaped(const QByteArray& text)
{
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}

ScriptedAnswer listAnswer(const QList<Site>& sites)
{
    QByteArray body = "<?xml version=\"1.0\"?><kelvo returncode=\"0\"><locations>";
    int id = 1;
    for (const Site& s : sites) {
        body += "<location><id>" + QByteArray::number(id++) + "</id><latitude>" + s.latitude +
                "</latitude><longitude>" + s.longitude + "</longitude><description>about " +
                escaped(s.title) + "</description><title>" + escaped(s.title) +
                "</title><imagename>http://127.0.0.1/p.jpg</imagename></location>";
    }
    return ScriptedAnswer::xml(body + "</locations></kelvo>");
}

const QList<Site> kThreeSites = {
    {"Alpha", "34.0365", "-81.13267"}, {"Bravo", "45.48465", "-122.8618"}, {"Charlie", "10", "44"}};
const QStringList kThreeLines = {"Alpha  -   (34.0365, -81.13267)",
                                 "Bravo  -   (45.48465, -122.8618)", "Charlie  -   (10, 44)"};
const QByteArray kBase = "/KelvoLocationService/location.asmx/";
const QString kPleaseSelect = QStringLiteral("Please select a location to use");

QStringList lines(const QListWidget& list)
{
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.item(i)->text();
    return out;
}

// The controls that take focus by Tab, in focus chain order from `first`.
QStringList tabChain(const QWidget& window, QWidget* first)
{
    QStringList chain;
    QWidget* w = first;
    do {
        if (w != &window && (w->focusPolicy() & Qt::TabFocus))
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w && w != first && chain.size() < 50);
    return chain;
}

} // namespace

class TestKelvoLocations final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        QVERIFY(m_server.listen());
        m_messages.onMessage = [this](const QString&) {
            m_cursorAtMessage =
                QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : -1;
        };
        connect(&m_server, &ScriptedHttpServer::requestReceived, this, [this] {
            m_cursorAtRequest =
                QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : -1;
        });
    }

    void init()
    {
        Globals::ServiceBaseURL = m_server.origin() + QString::fromLatin1(kBase);
        Globals::LogonDone = 0;
        Globals::LogonUserID = 0;
        Globals::GuestAccountName.clear();
        Globals::GuestPassword.clear();
        Globals::LocationList = nullptr;
        Globals::SimulatedLocation = nullptr;
        m_server.setAnswer(kBase + "GetGuestAccount",
                           ScriptedAnswer::xml("<kelvo returncode=\"0\"><account><id>guest7</id>"
                                               "<password>pw</password></account></kelvo>"));
        m_server.setAnswer(
            kBase + "logon",
            ScriptedAnswer::xml("<kelvo returncode=\"0\"><user id=\"21\"/></kelvo>"));
        m_server.setAnswer(kBase + "GetLocationsByGroup", listAnswer(kThreeSites));
        m_server.clearRequests();
        m_messages.texts.clear();
        m_cursorAtMessage = m_cursorAtRequest = -2;
    }

    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("Label1") << "Label1" << QString() << QRect(8, 8, 385, 41);
        QTest::newRow("lbLocations") << "lbLocations" << QString() << QRect(8, 56, 377, 329);
        QTest::newRow("pbUse") << "pbUse"
                               << "Use location" << QRect(72, 400, 81, 25);
        QTest::newRow("pbRefresh") << "pbRefresh"
                                   << "Refresh" << QRect(160, 400, 73, 25);
        QTest::newRow("pbCancel") << "pbCancel"
                                  << "Cancel" << QRect(240, 400, 81, 25);
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        KelvoLocations window;
        QCOMPARE(window.windowTitle(), QStringLiteral("List of Locations"));
        QCOMPARE(window.size(), QSize(399, 433));
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QWidget* control = window.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget(), &window);
        QCOMPARE(control->geometry(), geometry);
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            QCOMPARE(button->text(), caption);
            QVERIFY(!button->autoDefault());
            QVERIFY(!button->isDefault());
        }
    }

    void labelText()
    {
        KelvoLocations window;
        auto* label = window.findChild<QLabel*>(QStringLiteral("Label1"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
        const QString text = label->text();
        QVERIFY2(text.contains(QStringLiteral("127.0.0.1")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Ondari Weapons of Mass Destruction.")));
        QVERIFY(text.endsWith(QStringLiteral(".  Select a location to simulate being near it.")));
    }

    void focusAndTabOrder()
    {
        KelvoLocations window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* refresh = window.findChild<QWidget*>(QStringLiteral("pbRefresh"));
        QTRY_COMPARE(QApplication::focusWidget(), refresh);
        const QStringList expected = {"pbRefresh", "pbUse", "pbCancel", "lbLocations"};
        QCOMPARE(tabChain(window, refresh), expected);
        for (int i = 1; i <= expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(),
                     expected.value(i % expected.size()));
        }
    }

    // Enter presses no button: the window stays open and nothing is picked.
    void enterIsUnbound()
    {
        KelvoLocations window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        list(window)->setCurrentRow(0);
        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(window.isVisible());
        QVERIFY(!Globals::SimulatedLocation);
    }

    void sitesInDocumentOrder()
    {
        KelvoLocations window;
        QCOMPARE(lines(*list(window)), kThreeLines);
        QVERIFY(m_messages.texts.isEmpty());
        QCOMPARE(m_server.requestsTo("/GetGuestAccount").size(), 1);
        QCOMPARE(m_server.requestsTo("/logon").size(), 1);
        QCOMPARE(m_server.requestsTo("/GetLocationsByGroup").size(), 1);
        // The wait cursor shows while the list loads, and is gone afterwards.
        QCOMPARE(m_cursorAtRequest, int(Qt::WaitCursor));
        QVERIFY(!QApplication::overrideCursor());
    }

    void pickHandsBackListRecord_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("doubleClick");
        QTest::newRow("first, Use location") << 0 << false;
        QTest::newRow("third, Use location") << 2 << false;
        QTest::newRow("second, double-click") << 1 << true;
        QTest::newRow("third, double-click") << 2 << true;
    }
    void pickHandsBackListRecord()
    {
        QFETCH(int, index);
        QFETCH(bool, doubleClick);
        KelvoLocations window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const KelvoRecord expected = Globals::LocationList->Item(index + 1);
        const float latitude = expected->Latitude();
        QListWidget* box = list(window);
        if (doubleClick) {
            mouseDoubleClick(box->viewport(), box->visualItemRect(box->item(index)).center());
        } else {
            box->setCurrentRow(index);
            clickButton(window, "pbUse");
        }
        QVERIFY(!window.isVisible());
        QCOMPARE(window.result(), int(QDialog::Accepted));
        QCOMPARE(Globals::SimulatedLocation.get(), expected.get()); // the same object, not a copy
        QCOMPARE(expected->Latitude(), latitude);
        QVERIFY(m_messages.texts.isEmpty());
    }

    void useWithoutSelection_data()
    {
        QTest::addColumn<bool>("emptyList");
        QTest::addColumn<bool>("doubleClick");
        QTest::newRow("Use location, nothing selected") << false << false;
        QTest::newRow("double-click below the lines") << false << true;
        QTest::newRow("Use location, empty list") << true << false;
        QTest::newRow("double-click, empty list") << true << true;
    }
    void useWithoutSelection()
    {
        QFETCH(bool, emptyList);
        QFETCH(bool, doubleClick);
        if (emptyList)
            m_server.setAnswer(kBase + "GetLocationsByGroup", listAnswer({}));
        auto earlier = std::make_shared<KelvoData>();
        Globals::SimulatedLocation = earlier;
        KelvoLocations window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QListWidget* box = list(window);
        QCOMPARE(box->count(), emptyList ? 0 : 3);
        if (doubleClick)
            mouseDoubleClick(box->viewport(), QPoint(20, box->viewport()->height() - 5));
        else
            clickButton(window, "pbUse");
        QCOMPARE(m_messages.texts, QStringList{kPleaseSelect});
        QVERIFY(window.isVisible());
        QCOMPARE(Globals::SimulatedLocation, earlier);
        if (!emptyList)
            QCOMPARE(Globals::LocationList->Item(3)->Longitude(), 44.0f);
    }

    // The shift works through double precision on the record that LocationList holds, so it
    // adds up over openings; the list is not asked for again.
    void shiftAccumulates_data()
    {
        QTest::addColumn<QByteArray>("longitude");
        QTest::addColumn<double>("afterOne");
        QTest::addColumn<double>("afterTwo");
        QTest::addColumn<QString>("lineAfterOne");
        QTest::newRow("44") << QByteArray("44") << 44.0000114440918 << 44.000022888183594
                            << "44.00001";
        QTest::newRow("-150") << QByteArray("-150") << -149.99998474121094 << -149.9999694824219
                              << "-150";
    }
    void shiftAccumulates()
    {
        QFETCH(QByteArray, longitude);
        QFETCH(double, afterOne);
        QFETCH(double, afterTwo);
        QFETCH(QString, lineAfterOne);
        m_server.setAnswer(
            kBase + "GetLocationsByGroup",
            listAnswer({{"One", "1", "2"}, {"Two", "3", "4"}, {"Site", "12.5", longitude}}));
        KelvoRecord record;
        {
            KelvoLocations window;
            record = Globals::LocationList->Item(3);
            list(window)->setCurrentRow(2);
            clickButton(window, "pbUse");
        }
        QCOMPARE(Globals::SimulatedLocation, record);
        QCOMPARE(static_cast<double>(record->Longitude()), afterOne);
        QCOMPARE(record->Latitude(), 12.5f);
        {
            KelvoLocations window;
            QCOMPARE(list(window)->item(2)->text(), "Site  -   (12.5, " + lineAfterOne + ")");
            list(window)->setCurrentRow(2);
            clickButton(window, "pbUse");
        }
        QCOMPARE(Globals::LocationList->Item(3), record);
        QCOMPARE(Globals::SimulatedLocation, record);
        QCOMPARE(static_cast<double>(record->Longitude()), afterTwo);
        QCOMPARE(record->Latitude(), 12.5f);
        QCOMPARE(m_server.requestsTo("/GetLocationsByGroup").size(), 1);
    }

    // Run modally, as the main window does, and closed in one of the ways that pick nothing.
    void closingAfterEarlierPick_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("keepsPick");
        QTest::newRow("Cancel") << "cancel" << false;
        QTest::newRow("close box") << "close" << true;
    }
    void closingAfterEarlierPick()
    {
        QFETCH(QString, how);
        QFETCH(bool, keepsPick);
        const KelvoRecord earlier = pickFirstLine();
        QVERIFY(earlier);
        const float longitude = earlier->Longitude();

        auto* window = new KelvoLocations;
        {
            fixture::OnModal<KelvoLocations> user([how](KelvoLocations* modal) {
                list(*modal)->setCurrentRow(1);
                if (how == "cancel")
                    fixture::press(modal, "pbCancel");
                else
                    modal->close();
            });
            QCOMPARE(window->exec(), int(QDialog::Rejected));
        }
        delete window;
        QCOMPARE(Globals::SimulatedLocation, keepsPick ? earlier : KelvoRecord());
        QCOMPARE(earlier->Longitude(), longitude);
        QCOMPARE(Globals::LocationList->Item(2)->Longitude(), -122.8618f);
    }

    // No button is bound to Escape: wherever the focus is, a stray Escape (sent as the window
    // system sends it) leaves the window open and the earlier pick as it was, where it once
    // acted like the close box.
    void escapeDoesNothing_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::newRow("on Refresh") << "pbRefresh";
        QTest::newRow("on Use location") << "pbUse";
        QTest::newRow("on Cancel") << "pbCancel";
        QTest::newRow("in the list") << "lbLocations";
    }
    void escapeDoesNothing()
    {
        QFETCH(QString, focus);
        const KelvoRecord earlier = pickFirstLine();
        QVERIFY(earlier);
        const float longitude = earlier->Longitude();

        KelvoLocations window;
        fixture::EscapeOutcome escape;
        KelvoRecord pickAfterEscape;
        fixture::OnModal<KelvoLocations> user([&](KelvoLocations* modal) {
            QCOMPARE(modal, &window);
            list(window)->setCurrentRow(1);
            escape = fixture::pressEscapeWithFocusOn(window, focus);
            pickAfterEscape = Globals::SimulatedLocation;
            window.close();
        });
        QCOMPARE(window.exec(), int(QDialog::Rejected));
        QVERIFY(escape.focused);
        QVERIFY(escape.stillOpen);
        QCOMPARE(pickAfterEscape, earlier);
        QCOMPARE(earlier->Longitude(), longitude);
    }

    void failedLoadIsNotRetriedUntilRefresh()
    {
        m_server.setAnswer(kBase + "GetLocationsByGroup",
                           ScriptedAnswer::xml("<kelvo returncode=\"1\"/>"));
        {
            KelvoLocations window;
            QCOMPARE(list(window)->count(), 0);
            QCOMPARE(m_messages.texts, QStringList{QStringLiteral("Unable to load location list")});
            QCOMPARE(m_cursorAtMessage, int(Qt::WaitCursor));
            QVERIFY(!QApplication::overrideCursor());
            QVERIFY(Globals::LocationList);
            QCOMPARE(Globals::LocationList->Count(), 0);
        }
        m_server.setAnswer(kBase + "GetLocationsByGroup", listAnswer(kThreeSites));
        m_messages.texts.clear();
        KelvoLocations again;
        QCOMPARE(list(again)->count(), 0);
        QVERIFY(m_messages.texts.isEmpty());
        QCOMPARE(m_server.requestsTo("/GetLocationsByGroup").size(), 1);

        clickButton(again, "pbRefresh");
        QCOMPARE(lines(*list(again)), kThreeLines);
        QCOMPARE(m_server.requestsTo("/GetLocationsByGroup").size(), 2);
        QVERIFY(m_messages.texts.isEmpty());
        QVERIFY(!QApplication::overrideCursor());
    }

    // Refresh asks again, replaces the lines and the records, and the old selection is gone.
    void refreshReplacesLines()
    {
        KelvoLocations window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const KelvoRecord old = Globals::LocationList->Item(1);
        list(window)->setCurrentRow(0);
        m_server.setAnswer(
            kBase + "GetLocationsByGroup",
            listAnswer({{"Delta", "1.5", "-2.25"}, {"Alpha", "34.0365", "-81.13267"}}));
        clickButton(window, "pbRefresh");
        QCOMPARE(lines(*list(window)),
                 (QStringList{"Delta  -   (1.5, -2.25)", "Alpha  -   (34.0365, -81.13267)"}));
        QVERIFY(Globals::LocationList->Item(2) != old);
        clickButton(window, "pbUse");
        QCOMPARE(m_messages.texts, QStringList{kPleaseSelect});
        QCOMPARE(m_server.requestsTo("/GetLocationsByGroup").size(), 2);
        QCOMPARE(m_server.requestsTo("/logon").size(), 1);

        // A failing refresh clears the old lines.
        m_server.setAnswer(kBase + "GetLocationsByGroup", ScriptedAnswer::status_(500));
        clickButton(window, "pbRefresh");
        QCOMPARE(list(window)->count(), 0);
        QCOMPARE(m_messages.texts.last(), QStringLiteral("Unable to load location list"));
    }

    void titlesAsTheyStand_data()
    {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << QByteArray() << "  -   (34.0365, -81.13267)";
        QTest::newRow("markup") << QByteArray("<b>x</b>") << "<b>x</b>  -   (34.0365, -81.13267)";
        QTest::newRow("entity-like")
            << QByteArray("Fish &amp; Chips") << "Fish &amp; Chips  -   (34.0365, -81.13267)";
        // An override would turn the position after the title around; a huge title is kept cut.
        QTest::newRow("bidirectional override") << QByteArray("\xE2\x80\xAE"
                                                              "Alpha")
                                                << "Alpha  -   (34.0365, -81.13267)";
        QTest::newRow("beyond 1 KiB")
            << QByteArray(100'000, 't')
            << QString(1021, u't') + QStringLiteral("\u2026") + "  -   (34.0365, -81.13267)";
    }
    void titlesAsTheyStand()
    {
        QFETCH(QByteArray, title);
        QFETCH(QString, line);
        m_server.setAnswer(kBase + "GetLocationsByGroup",
                           listAnswer({{title, "34.0365", "-81.13267"}}));
        KelvoLocations window;
        QCOMPARE(lines(*list(window)), QStringList{line});
    }

private:
    // As a mouse does it: a click, then the double-click event.
    static void mouseDoubleClick(QWidget* widget, QPoint at)
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at);
        QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    }
    static QListWidget* list(const KelvoLocations& window)
    {
        return window.findChild<QListWidget*>(QStringLiteral("lbLocations"));
    }
    // A pick made at an earlier opening.
    static KelvoRecord pickFirstLine()
    {
        KelvoLocations first;
        list(first)->setCurrentRow(0);
        clickButton(first, "pbUse");
        return Globals::SimulatedLocation;
    }
    static void clickButton(const KelvoLocations& window, const char* name)
    {
        auto* button = window.findChild<QPushButton*>(QLatin1String(name));
        QVERIFY(button);
        button->click();
    }

    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    fixture::ScopedMessages m_messages; // for the whole run
    int m_cursorAtMessage = -2;
    int m_cursorAtRequest = -2;
};

QTEST_MAIN(TestKelvoLocations)
#include "tst_kelvolocations.moc"
