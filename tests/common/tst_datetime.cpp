/*
 * Checks the conversion between QDateTime and a day count that starts on 30 December 1899, adding
 * hours to it, and the replaceable clock behind Now(). A clock set by SetClock outlives the case,
 * so cleanup() goes back to real time.
 */
#include "common/DateTime.h"

#include <QTest>

using namespace ulvane;

class TestDateTime final : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { SetClock({}); }

    void epochIsZero()
    {
        QCOMPARE(DateValue(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
        // Whole days before the point, the time of day after it: one day and 12 of 24 hours make
        // 1.5.
        QCOMPARE(DateValue(QDateTime(QDate(1899, 12, 31), QTime(12, 0))), 1.5);
    }

    void roundTripKeepsSeconds()
    {
        const QDateTime t(QDate(2026, 12, 22), QTime(13, 45, 7));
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
        // One second expressed in days, as the two clock readings are not simultaneous.
        QVERIFY(qAbs(Now() - DateValue(QDateTime::currentDateTime())) < 1.0 / 86400);
    }
};

QTEST_GUILESS_MAIN(TestDateTime)
#include "tst_datetime.moc"
