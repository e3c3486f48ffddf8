/*
 * Checks times held as a double that counts days from 30 December 1899, with the time of day as
 * the fraction: noon on the 31st is 1.5. DateValue() and DateTimeOf() must undo each other to the
 * second, AddHours() must carry over midnight, and SetClock() must replace what Now() returns.
 */
#include "common/DateTime.h"

#include <QTest>

using namespace ulvane;

class TestDateTime final : public QObject
{
    Q_OBJECT
private slots:
    // Runs even when a check fails midway, so a fixed clock can't reach a later case.
    void cleanup() { SetClock({}); }

    void epochIsZero()
    {
        QCOMPARE(DateValue(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
        QCOMPARE(DateValue(QDateTime(QDate(1899, 12, 31), QTime(12, 0))), 1.5);
        QCOMPARE(DateTimeOf(0.0), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    }

    void roundTripKeepsSeconds_data()
    {
        QTest::addColumn<QDateTime>("t");
        QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 22), QTime(13, 45, 7));
        QTest::newRow("last second of a minute") << QDateTime(QDate(2024, 3, 9), QTime(17, 23, 59));
    }
    void roundTripKeepsSeconds()
    {
        QFETCH(QDateTime, t);
        QCOMPARE(DateTimeOf(DateValue(t)), t);
    }

    void addHoursEqualsLaterStamp()
    {
        const QDateTime t(QDate(2026, 12, 22), QTime(23, 30, 0));
        QCOMPARE(AddHours(DateValue(t), 1), DateValue(t.addSecs(3600)));
        QCOMPARE(DateTimeOf(AddHours(DateValue(t), 1)),
                 QDateTime(QDate(2026, 12, 23), QTime(0, 30)));
        QCOMPARE(AddHours(DateValue(t), -2), DateValue(t.addSecs(-7200)));
    }

    void clockSeam()
    {
        SetClock([] { return 46000.25; });
        QCOMPARE(Now(), 46000.25);
        SetClock({});
        // One second, as a fraction of a day.
        QVERIFY(qAbs(Now() - DateValue(QDateTime::currentDateTime())) < 1.0 / 86400);
    }
};

QTEST_GUILESS_MAIN(TestDateTime)
#include "tst_datetime.moc"
