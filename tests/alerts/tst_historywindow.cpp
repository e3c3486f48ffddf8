// The History button of the main window and the History window, on real widgets under the
// offscreen platform: the rows and their order, sorting, export by the file type chosen,
// clearing only after a yes, and texts shown as plain text whatever they hold.

#include "alerts/UlvaneHistory.h"
#include "common/DateTime.h"
#include "tests/alerts/AlertsFixture.h"
#include "tests/alerts/HistoryEntries.h"
#include "tests/support/ModalBox.h"
#include "tests/support/Seams.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace ulvane::alerts;

namespace {

// Top-level rows are read in the order shown, so the result changes with the sort and serves to
// check it.
QStringList column(QTreeWidget* list, int c)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(c);
    return out;
}

// Which way the sort arrow drawn in the right half of a header section points: 1 down, -1 up,
// 0 when there is none. Found in the pixels as drawn: the arrow's widest row is its base.
int arrowDirection(QHeaderView* header, int section)
{
    const QImage image = header->grab().toImage();
    // Starting at the middle keeps the column's title out of the count as long as it fits in the
    // left half.
    const int left = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
    const int right = header->sectionViewportPosition(section) + header->sectionSize(section) - 4;
    QList<int> ink; // per row, how many pixels are much darker than the row's background
    for (int y = 2; y < image.height() - 2; ++y) {
        // The row's own leftmost pixel is the reference, so a header shaded from top to bottom is
        // not taken for ink. With a background of 240, a pixel counts when its grey is below 180.
        const int background = qGray(image.pixel(left, y));
        int n = 0;
        for (int x = left; x < right; ++x)
            n += qGray(image.pixel(x, y)) < background - 60;
        ink << n;
    }
    // Blank rows above and below are removed, so that the first and last counts belong to the
    // arrow itself.
    while (!ink.isEmpty() && ink.front() == 0)
        ink.removeFirst();
    while (!ink.isEmpty() && ink.back() == 0)
        ink.removeLast();
    if (ink.size() < 2 || ink.front() == ink.back())
        return 0;
    // Rows of 7, 5, 3 and 1 dark pixels give 1, an arrow pointing down; 1, 3, 5 and 7 give -1.
    // Equal ends have already returned 0 above.
    return ink.front() > ink.back() ? 1 : -1;
}

} // namespace

// One service and one temporary directory serve all the tests, so init() deletes the histories
// between them. Some tests hand their own AlertHistory to UlvaneHistory; others go through the
// main window Ulvane, whose history is at DefaultPath() unless its services name another place.
class TestHistoryWindow final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    fixture::AlertingService m_service;

    QString historyPath() const { return m_dir.filePath(QStringLiteral("history.sqlite")); }

    void record(AlertHistory& h, const QString& title, int id, int distance)
    {
        AlertEntry e = fixture::entry(title, id, distance);
        // The id doubles as the minute: id 3 gives 09:03:00 and id 58 gives 09:58:00. It must stay
        // below 60, and a higher id is a later alert.
        e.localTime = QStringLiteral("2026-12-22T09:%1:00").arg(id, 2, 10, QLatin1Char('0'));
        QVERIFY(h.Record(e));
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
        // Either file may be left from the test or data row before, and its entries would upset
        // the rows counted next. Removing a file that is not there just returns false.
        QFile::remove(historyPath());
        QFile::remove(AlertHistory::DefaultPath()); // the test's own data folder (see ctest)
    }

    void historyButtonSitsBetweenGetMapAndAbout()
    {
        Ulvane w;
        w.LocCheckTimer()->stop();
        auto* history = w.findChild<QPushButton*>("pbHistory");
        auto* getMap = w.findChild<QPushButton*>("pbGetMap");
        auto* about = w.findChild<QPushButton*>("pbAbout");
        QVERIFY(history && getMap && about);
        QCOMPARE(history->text(), QStringLiteral("History"));
        QCOMPARE(history->y(), about->y());
        QCOMPARE(history->height(), about->height());
        QVERIFY(history->geometry().left() > getMap->geometry().right());
        QVERIFY(history->geometry().right() < about->geometry().left());
        // geometry() is relative to the parent, so rectangles can be compared among direct
        // children of the same window. isVisibleTo() answers as if the window were shown, which it
        // is not here.
        for (QWidget* other : w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (other != history && other->isVisibleTo(&w))
                QVERIFY2(!other->geometry().intersects(history->geometry()),
                         qPrintable(other->objectName()));

        // Last in the tab order: the designed controls keep theirs.
        QWidget* last = nullptr;
        // The focus chain is a ring: the walk starts after the window and ends when it comes back
        // to it, and the last widget that takes Tab is kept.
        for (QWidget* v = w.nextInFocusChain(); v != &w; v = v->nextInFocusChain())
            if (v->focusPolicy() & Qt::TabFocus)
                last = v;
        QCOMPARE(last, static_cast<QWidget*>(history));
    }

    void historyButtonOpensTheUsersHistory()
    {
        {
            // The block closes this history before the window starts, as an earlier run of the
            // program would have left it.
            AlertHistory h(AlertHistory::DefaultPath());
            record(h, QStringLiteral("From the last run"), 3, 120);
        }
        Ulvane w;
        w.LocCheckTimer()->stop();
        w.show();
        QStringList titles;
        // Set up before the click, because the click does not return until the modal window is
        // closed. The handler collects the titles and closes the window; without that the test
        // would wait.
        fixture::OnModal<> user([&](QWidget* modal) {
            auto* list = modal->findChild<QTreeWidget*>("lvHistory");
            if (list)
                titles = column(list, UlvaneHistory::TitleColumn);
            modal->close();
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbHistory"), Qt::LeftButton);
        QCOMPARE(titles, QStringList{"From the last run"});
    }

    // The window's services name its history file, its clock and where it exports: the alert
    // goes into that file with that time, and the History button shows and exports it there.
    void windowKeepsItsHistoryWhereItsServicesSay()
    {
        m_service.answerSite(43, 200, "Chemical", "Kept apart");
        fixture::Recorder recorder;
        // The recorder's services are the base, and three members are replaced before the window
        // gets them: the file, the clock, and the question for the export file, which is answered
        // without a dialog.
        AlertServices services = recorder.services();
        services.historyPath = historyPath();
        services.clock = [] {
            return ulvane::DateValue(QDateTime(QDate(2026, 3, 1), QTime(8, 0, 0)));
        };
        const QString target = m_dir.filePath(QStringLiteral("kept.csv"));
        services.exportDialog = [&](QWidget*) -> std::optional<SaveChoice> {
            return SaveChoice{target, ExportFormat::Csv};
        };
        Ulvane w(services);
        fixture::alertAt(w);
        QCOMPARE(recorder.messages().size(), 1);
        // Checked after an alert was shown: a window told to keep its history elsewhere must not
        // make the default file as well.
        QVERIFY(!QFileInfo::exists(AlertHistory::DefaultPath()));
        // The entry is written on another thread, so the file is opened afresh and read until the
        // entry is there. A read that fails counts as an empty list, which keeps the wait going.
        QTRY_COMPARE(AlertHistory(historyPath()).Entries().value_or(QList<AlertEntry>{}).size(), 1);
        const auto entries = AlertHistory(historyPath()).Entries();
        QVERIFY(entries);
        QCOMPARE(entries->at(0).title, QStringLiteral("Kept apart"));
        QCOMPARE(entries->at(0).localTime, QStringLiteral("2026-03-01T08:00:00"));

        QStringList titles;
        fixture::OnModal<> user([&](QWidget* modal) {
            if (auto* list = modal->findChild<QTreeWidget*>("lvHistory"))
                titles = column(list, UlvaneHistory::TitleColumn);
            // The export has to be pressed while the window is open. Its file must be complete
            // when mouseClick() returns, as it is read below without waiting.
            fixture::press(modal, "pbExport");
            modal->close();
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbHistory"), Qt::LeftButton);
        QCOMPARE(titles, QStringList{"Kept apart"});
        QFile exported(target);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QVERIFY(exported.readAll().contains("Kept apart"));
    }

    void alertIsInTheHistoryAsShown()
    {
        // The title comes with its angle brackets as entities. The entry must hold the brackets
        // themselves, decoded once and kept as characters rather than taken as bold.
        m_service.answerSite(41, 300, "Chemical", "&lt;b&gt;Old&lt;/b&gt; Mill", "Silo");
        fixture::Recorder recorder;
        std::optional<QList<AlertEntry>> kept;
        // Declared before the window and so destroyed after it: the fixed time holds for as long
        // as the window can raise an alert.
        fixture::ScopedClock clock(
            ulvane::DateValue(QDateTime(QDate(2026, 7, 4), QTime(13, 5, 9))));
        Ulvane w(recorder.services());
        fixture::alertAt(w);
        QCOMPARE(recorder.messages().size(), 1);
        // Written beside the box, on the history's own thread, within moments.
        QTRY_VERIFY_WITH_TIMEOUT(
            (kept = AlertHistory(AlertHistory::DefaultPath()).Entries()) && // as another
                !kept->isEmpty(),                                           // program would
            5000);
        QCOMPARE(kept->size(), 1);
        const AlertEntry& e = kept->at(0);
        QCOMPARE(e.title, QStringLiteral("<b>Old</b> Mill"));
        QCOMPARE(e.description, QStringLiteral("Silo"));
        QCOMPARE(e.kind, QStringLiteral("Chemical"));
        QCOMPARE(e.siteId, 41);
        QCOMPARE(e.distanceFeet, 300);
        QCOMPARE(e.localTime, QStringLiteral("2026-07-04T13:05:09"));
        // The expected UTC time is worked out from the same local time, so the test holds in
        // whatever time zone it runs.
        QCOMPARE(e.utcTime,
                 QDateTime(QDate(2026, 7, 4), QTime(13, 5, 9)).toUTC().toString(Qt::ISODate));
        QCOMPARE(e.siteLatitude, 34.0366f);
        QCOMPARE(e.latitude, 34.0365f);
        QCOMPARE(e.longitude, -81.13267f);
    }

    void unreadableHistoryIsToldAfterTheBox()
    {
        QVERIFY(QDir().mkpath(QFileInfo(AlertHistory::DefaultPath()).absolutePath()));
        QFile damaged(AlertHistory::DefaultPath());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("not a history");
        damaged.close();
        m_service.answerSite(42, 300, "Chemical");
        fixture::Recorder recorder;
        {
            Ulvane w(recorder.services());
            fixture::alertAt(w);
            // Told at the end of a tick once the entry's write has said so.
            w.LocCheckTimer()->start(50);
            // Two messages: the alert, and later the notice. The write that finds the file
            // unreadable runs apart from the box, so the notice can't come with the alert itself;
            // the timer has to go on ticking until it is ready.
            QTRY_COMPARE_WITH_TIMEOUT(recorder.messages().size(), 2, 10000);
        }
        const QStringList messages = recorder.messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0],
                 QStringLiteral("WARNING! You are within 300 feet of a Chemical site."));
        QVERIFY2(messages[1].contains(QLatin1String("could not be read")) &&
                     messages[1].contains(QLatin1String("history.sqlite.unreadable-")),
                 qPrintable(messages[1]));
        const auto entries = AlertHistory(AlertHistory::DefaultPath()).Entries();
        QVERIFY(entries);
        QCOMPARE(entries->size(), 1); // the alert went into the new history
        // init() deletes the history but not the files set aside beside it, and this folder
        // outlives the test, so they are removed here.
        for (const QString& aside : QDir(QFileInfo(AlertHistory::DefaultPath()).absolutePath())
                                        .entryList({QStringLiteral("history.sqlite.unreadable-*")}))
            QFile::remove(QFileInfo(AlertHistory::DefaultPath()).absolutePath() + "/" + aside);
    }

    void rowsNewestFirstAndSortable()
    {
        AlertHistory h(historyPath());
        record(h, QStringLiteral("Oldest"), 1, 400);
        // The middle alert has the largest distance, so the order by distance (Newest, Oldest,
        // Middle) differs from the order by time and the two sorts can't be confused.
        record(h, QStringLiteral("Middle"), 2, 1000);
        record(h, QStringLiteral("Newest"), 3, 90);
        UlvaneHistory window(h);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* list = window.findChild<QTreeWidget*>("lvHistory");
        QVERIFY(list);
        QCOMPARE(list->headerItem()->text(UlvaneHistory::TimeColumn), QStringLiteral("Time"));
        QCOMPARE(column(list, UlvaneHistory::TitleColumn),
                 (QStringList{"Newest", "Middle", "Oldest"}));
        QCOMPARE(list->topLevelItem(0)->text(UlvaneHistory::TimeColumn),
                 QStringLiteral("2026-12-22 09:03:00"));
        QCOMPARE(list->topLevelItem(0)->text(UlvaneHistory::KindColumn),
                 QStringLiteral("Level crossing"));
        QCOMPARE(list->topLevelItem(0)->text(UlvaneHistory::PositionColumn),
                 QStringLiteral("34.0366, -81.1327"));

        // Distances sort as numbers, not as text.
        list->sortByColumn(UlvaneHistory::DistanceColumn, Qt::AscendingOrder);
        // Sorted as text, ascending, the order would be 1000, 400, 90.
        QCOMPARE(column(list, UlvaneHistory::DistanceColumn), (QStringList{"90", "400", "1000"}));
        // A click on the header sorts too.
        QTest::mouseClick(
            list->header()->viewport(), Qt::LeftButton, {},
            QPoint(list->header()->sectionViewportPosition(UlvaneHistory::TitleColumn) + 5, 5));
        QCOMPARE(list->sortColumn(), int(UlvaneHistory::TitleColumn));

        // An alert while the window is open shows up at once.
        record(h, QStringLiteral("Just now"), 4, 50);
        // No event loop runs after record(), so the window must have taken in the new entry during
        // that call.
        QCOMPARE(list->topLevelItemCount(), 4);
    }

    // At the window's default size every time is shown whole, and every column is still on it.
    void timeColumnFitsItsText()
    {
        AlertHistory h(historyPath());
        record(h, QStringLiteral("Oldest"), 1, 400);
        record(h, QStringLiteral("Newest"), 58, 90);
        UlvaneHistory window(h);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* list = window.findChild<QTreeWidget*>("lvHistory");
        QVERIFY(list);
        // What an item view gives a cell's text: the text and a margin on either side.
        const int margin =
            list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QString time = list->topLevelItem(i)->text(UlvaneHistory::TimeColumn);
            // Nineteen characters are the full date and time to the second; a shortened text would
            // fit a narrow column and prove nothing.
            QCOMPARE(time.size(), 19); // "2026-12-22 09:58:00"
            QVERIFY2(list->fontMetrics().horizontalAdvance(time) + 2 * margin <=
                         list->columnWidth(UlvaneHistory::TimeColumn),
                     qPrintable(QStringLiteral("%1 px for %2")
                                    .arg(list->columnWidth(UlvaneHistory::TimeColumn))
                                    .arg(time)));
        }
        // The position column must start more than 100 pixels before the right edge of the view,
        // so a time column widened too far is noticed here.
        QVERIFY(list->header()->sectionViewportPosition(UlvaneHistory::PositionColumn) + 100 <
                list->viewport()->width());
    }

    // Newest first is a descending sort: its arrow points down; a click on the header sorts
    // oldest first, and the arrow points up.
    void sortArrowPointsTheWayTheListIsSorted()
    {
        AlertHistory h(historyPath());
        record(h, QStringLiteral("Oldest"), 1, 400);
        record(h, QStringLiteral("Newest"), 3, 90);
        UlvaneHistory window(h);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* list = window.findChild<QTreeWidget*>("lvHistory");
        QVERIFY(list);
        QCOMPARE(column(list, UlvaneHistory::TitleColumn), (QStringList{"Newest", "Oldest"}));
        QCOMPARE(arrowDirection(list->header(), UlvaneHistory::TimeColumn), 1);
        QCOMPARE(arrowDirection(list->header(), UlvaneHistory::TitleColumn), 0);

        QTest::mouseClick(
            list->header()->viewport(), Qt::LeftButton, {},
            QPoint(list->header()->sectionViewportPosition(UlvaneHistory::TimeColumn) + 5, 5));
        // The list is already sorted by time, so the click turns the order round instead of
        // choosing another column.
        QCOMPARE(column(list, UlvaneHistory::TitleColumn), (QStringList{"Oldest", "Newest"}));
        QCOMPARE(arrowDirection(list->header(), UlvaneHistory::TimeColumn), -1);
    }

    void textsShownAsPlainText_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("markup") << "<b>Bold</b> &amp;"
                                << "<b>Bold</b> &amp;";
        // The escape is the bell character followed by a 3. The line break and the bell each
        // become one blank.
        QTest::newRow("line breaks and controls") << "one\ntwo\a3"
                                                  << "one two 3";
        QTest::newRow("right to left")
            << QString::fromUtf8("מעבר חציה") << QString::fromUtf8("מעבר חציה");
        // The first 300 characters with line breaks turned to blanks, then an ellipsis: 301
        // characters in all.
        QTest::newRow("100 KB") << fixture::hugeText()
                                << fixture::hugeText().left(300).replace('\n', ' ') + QChar(0x2026);
    }
    void textsShownAsPlainText()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        AlertHistory h(historyPath());
        record(h, title, 1, 250);
        UlvaneHistory window(h);
        // The window is not shown and yet has its row, so the list must be filled by the
        // constructor.
        auto* list = window.findChild<QTreeWidget*>("lvHistory");
        QCOMPARE(list->topLevelItem(0)->text(UlvaneHistory::TitleColumn), shown);
    }

    void exportWritesTheTypeChosen_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("CSV") << int(ExportFormat::Csv) << QByteArray("local_time,utc_time,");
        QTest::newRow("GPX") << int(ExportFormat::Gpx) << QByteArray("<?xml");
    }
    void exportWritesTheTypeChosen()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, start);
        AlertHistory h(historyPath());
        record(h, QStringLiteral("Exported"), 1, 250);
        // The name has no suffix, so the contents can't follow from it; the format in the
        // SaveChoice has to decide.
        const QString target = m_dir.filePath(QStringLiteral("out-%1").arg(format));
        int asked = 0;
        // The first call answers as a cancelled dialog and the second names a file, so one window
        // goes through both cases in turn.
        UlvaneHistory window(h, [&](QWidget*) -> std::optional<SaveChoice> {
            ++asked;
            if (asked == 1)
                return std::nullopt; // cancelled: nothing written
            return SaveChoice{target, static_cast<ExportFormat>(format)};
        });
        auto* pbExport = window.findChild<QPushButton*>("pbExport");
        QTest::mouseClick(pbExport, Qt::LeftButton);
        QVERIFY(!QFileInfo::exists(target));
        QTest::mouseClick(pbExport, Qt::LeftButton);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        QVERIFY2(data.startsWith(start), data.left(80).constData());
        QVERIFY(data.contains("Exported"));
    }

    void saveDialogTypeDecidesTheFormat_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("format");
        QTest::newRow("GPX, no suffix") << "GPX 1.1 (*.gpx)"
                                        << "alerts"
                                        << "alerts.gpx" << int(ExportFormat::Gpx);
        QTest::newRow("CSV, no suffix") << "CSV (*.csv)"
                                        << "alerts"
                                        << "alerts.csv" << int(ExportFormat::Csv);
        // A suffix that belongs to neither type is kept and not extended; the type shown in the
        // list then decides.
        QTest::newRow("GPX, a suffix of the user's") << "GPX 1.1 (*.gpx)"
                                                     << "alerts.xml"
                                                     << "alerts.xml" << int(ExportFormat::Gpx);
        // A name that ends in a type's suffix decides, whichever type the list shows.
        QTest::newRow("CSV shown, trip.gpx") << "CSV (*.csv)"
                                             << "trip.gpx"
                                             << "trip.gpx" << int(ExportFormat::Gpx);
        QTest::newRow("GPX shown, trip.csv") << "GPX 1.1 (*.gpx)"
                                             << "trip.csv"
                                             << "trip.csv" << int(ExportFormat::Csv);
        QTest::newRow("CSV shown, TRIP.GPX") << "CSV (*.csv)"
                                             << "TRIP.GPX"
                                             << "TRIP.GPX" << int(ExportFormat::Gpx);
    }
    void saveDialogTypeDecidesTheFormat()
    {
        QFETCH(QString, filter);
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(int, format);
        std::optional<SaveChoice> choice;
        fixture::OnModal<QFileDialog> user([&](QFileDialog* dialog) {
            dialog->setDirectory(m_dir.path());
            dialog->selectNameFilter(filter);
            // Typed in, as a user would, once the folder has been read.
            QTimer::singleShot(100, dialog, [dialog, name] {
                // fileNameEdit is the name of the line edit in Qt's own file dialog, so the test
                // depends on that dialog being used and not the platform's.
                auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(edit);
                edit->setText(name);
                // accept() is protected in QFileDialog and can't be called on it directly, so it
                // is invoked by name.
                QMetaObject::invokeMethod(dialog, "accept");
            });
        });
        choice = AskExportFile(nullptr);
        QVERIFY(choice);
        QCOMPARE(choice->path, m_dir.filePath(path));
        QCOMPARE(int(choice->format), format);
    }

    void clearAsksFirst()
    {
        AlertHistory h(historyPath());
        record(h, QStringLiteral("One"), 1, 250);
        record(h, QStringLiteral("Two"), 2, 250);
        UlvaneHistory window(h);
        auto* list = window.findChild<QTreeWidget*>("lvHistory");
        auto* pbClear = window.findChild<QPushButton*>("pbClear");
        QString question;
        // No comes first, while there is still something to keep: the list and the file must both
        // hold two entries afterwards. Yes then empties both. The handler is made anew for each
        // click.
        for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
                question = box->text();
                fixture::press(box, answer);
            });
            QTest::mouseClick(pbClear, Qt::LeftButton);
            QCOMPARE(list->topLevelItemCount(), answer == QMessageBox::No ? 2 : 0);
            QCOMPARE(h.Entries()->size(), answer == QMessageBox::No ? 2 : 0);
        }
        // question now holds the text of the second box, which was put before the entries went, so
        // it still names 2.
        QVERIFY2(question.contains(QLatin1String("all 2 alerts")), qPrintable(question));
        // With nothing left to clear or to export, both buttons are switched off.
        QVERIFY(!pbClear->isEnabled());
        QVERIFY(!window.findChild<QPushButton*>("pbExport")->isEnabled());
    }
};

// Widgets need a QApplication, which QTEST_MAIN creates; the guiless main of the other two test
// programs makes a QCoreApplication.
QTEST_MAIN(TestHistoryWindow)
#include "tst_historywindow.moc"
