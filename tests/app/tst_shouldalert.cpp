/*
 * Checks how Globals::ShouldAlert() admits a site for an alert (-1) or holds it back (0), and what
 * it leaves in Globals::AlertedLocations. Before each case init() sets a repeat time of one hour,
 * an empty list and a clock fixed at alertTime; the cases then move that clock and pass its time
 * in. List and repeat time are global, so without that reset a site admitted in one case would be
 * held back in another.
 */
#include "app/Alerts.h"
#include "common/DateTime.h"
#include "service/Globals.h"
#include "tests/support/Seams.h"

#include <QTest>

#include <optional>

using ulvane::DateValue;

namespace {

// Each call makes a new record, so two with the same ID can be told apart by pointer; that shows
// which of them the list holds.
KelvoRecord site(int16_t id)
{
    auto r = std::make_shared<KelvoData>();
    r->setID(id);
    return r;
}

const QDateTime alertTime(QDate(2026, 12, 22), QTime(10, 15, 30));

} // namespace

class TestShouldAlert final : public QObject
{
    Q_OBJECT
    std::optional<fixture::ScopedClock> m_clock; // one per case

private slots:
    void init()
    {
        Globals::AlertRepeatHours = 1;
        Globals::AlertedLocations = std::make_shared<LocationCollection>();
        m_clock.emplace(DateValue(alertTime));
    }
    void cleanup() { m_clock.reset(); }

    void emptyListAdmitsAndStamps()
    {
        const auto s = site(3);
        QCOMPARE(Globals::ShouldAlert(s, m_clock->now()), int16_t(-1));
        // Item() counts from 1, so the sole entry is Item(1).
        QCOMPARE(Globals::AlertedLocations->Count(), 1);
        QCOMPARE(Globals::AlertedLocations->Item(1), s); // the record itself, not a copy
        QCOMPARE(s->TimeViewed(), m_clock->now());
    }

    // The same site found again after `later` seconds.
    void sameSiteAgain_data()
    {
        QTest::addColumn<int>("laterSeconds");
        QTest::addColumn<int>("result");
        QTest::newRow("within the hour") << 600 << 0;
        // The hold includes its last moment: 3600 seconds after the stamp still gives 0, and 3601
        // is the first whole second that gives -1.
        QTest::newRow("exactly at the hour") << 3600 << 0;
        QTest::newRow("a second after the hour") << 3601 << -1;
    }
    void sameSiteAgain()
    {
        QFETCH(int, laterSeconds);
        QFETCH(int, result);
        const auto first = site(5);
        QCOMPARE(Globals::ShouldAlert(first, m_clock->now()), int16_t(-1));

        m_clock->set(DateValue(alertTime.addSecs(laterSeconds)));
        const auto again = site(5);
        QCOMPARE(Globals::ShouldAlert(again, m_clock->now()), int16_t(result));

        QCOMPARE(Globals::AlertedLocations->Count(), 1);
        // An admitted repeat takes the place of the old entry, so the count stays 1 either way.
        if (result == -1) {
            QCOMPARE(Globals::AlertedLocations->Item(1), again);
            QCOMPARE(again->TimeViewed(), m_clock->now());
        } else {
            QCOMPARE(Globals::AlertedLocations->Item(1), first);
            QCOMPARE(first->TimeViewed(), DateValue(alertTime)); // keeps its time
        }
    }

    void clockSetBackHoldsUntilAlertPlusHour()
    {
        QCOMPARE(Globals::ShouldAlert(site(5), m_clock->now()), int16_t(-1));
        m_clock->set(DateValue(alertTime.addDays(-1)));
        // This refusal must leave the entry's stamp alone. Were it moved back a day, the call at
        // 3600 seconds would find the hour long past and give -1.
        QCOMPARE(Globals::ShouldAlert(site(5), m_clock->now()), int16_t(0));
        m_clock->set(DateValue(alertTime.addSecs(3600)));
        QCOMPARE(Globals::ShouldAlert(site(5), m_clock->now()), int16_t(0));
        m_clock->set(DateValue(alertTime.addSecs(3601)));
        QCOMPARE(Globals::ShouldAlert(site(5), m_clock->now()), int16_t(-1));
    }

    void twoSitesKeptInOrder()
    {
        const auto a = site(1);
        const auto b = site(2);
        QCOMPARE(Globals::ShouldAlert(a, m_clock->now()), int16_t(-1));
        m_clock->set(DateValue(alertTime.addSecs(5)));
        QCOMPARE(Globals::ShouldAlert(b, m_clock->now()), int16_t(-1));
        QCOMPARE(Globals::AlertedLocations->Count(), 2);
        QCOMPARE(Globals::AlertedLocations->Item(1), a);
        QCOMPARE(Globals::AlertedLocations->Item(2), b);
    }

    void expiredEntryMovesToTheEnd()
    {
        QCOMPARE(Globals::ShouldAlert(site(1), m_clock->now()), int16_t(-1));
        QCOMPARE(Globals::ShouldAlert(site(2), m_clock->now()), int16_t(-1));
        // After 4000 seconds both entries are past the hour, but only the site asked about is
        // replaced; site 2 stays and moves up to Item(1).
        m_clock->set(DateValue(alertTime.addSecs(4000)));
        const auto again = site(1);
        QCOMPARE(Globals::ShouldAlert(again, m_clock->now()), int16_t(-1));
        QCOMPARE(Globals::AlertedLocations->Count(), 2);
        QCOMPARE(Globals::AlertedLocations->Item(1)->ID(), int16_t(2));
        QCOMPARE(Globals::AlertedLocations->Item(2), again);
    }

    void noListYetStillAdmits()
    {
        // A null list counts as an empty one: ShouldAlert() has to create it before it can record
        // the site.
        Globals::AlertedLocations.reset();
        QCOMPARE(Globals::ShouldAlert(site(9), m_clock->now()), int16_t(-1));
        QVERIFY(Globals::AlertedLocations);
        QCOMPARE(Globals::AlertedLocations->Count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestShouldAlert)
#include "tst_shouldalert.moc"
