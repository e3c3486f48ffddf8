/*
 * Checks the record and the collection that hold location data: default values, 16-bit limits, the
 * date round trip, shared ownership and numbering from one. Each test builds its own objects and
 * needs no server or application object. Records are handed around as shared pointers, so a change
 * made through one holder has to show through the others.
 */
#include "service/KelvoData.h"
#include "service/LocationCollection.h"

#include "common/DateTime.h"

#include <QDateTime>
#include <QTest>

#include <limits>

class TestKelvoData final : public QObject
{
    Q_OBJECT
private slots:
    void newRecordHoldsDefaults()
    {
        const KelvoData r;
        QCOMPARE(r.ID(), int16_t(0));
        QCOMPARE(r.Latitude(), 0.0f);
        QCOMPARE(r.Longitude(), 0.0f);
        QCOMPARE(r.Distance(), int16_t(0));
        QVERIFY(r.Desc().isEmpty());
        QVERIFY(r.Title().isEmpty());
        QVERIFY(r.ImageURL().isEmpty());
        QVERIFY(r.DevKeys().isEmpty());
        QCOMPARE(r.TimeViewed(), 0.0);
        // Zero is itself a date, midnight on 30 December 1899, so an unset time does not read back
        // as an invalid one.
        QCOMPARE(ulvane::DateTimeOf(r.TimeViewed()), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    }

    void stringsAreCopiedIn()
    {
        KelvoData r;
        QString title = QStringLiteral("Park");
        r.setTitle(title);
        // Changes the caller's string in place and then by growing it; neither may reach the
        // stored title.
        title[0] = QLatin1Char('D');
        title += QStringLiteral("!!");
        QCOMPARE(r.Title(), QStringLiteral("Park"));
    }

    void sixteenBitValues_data()
    {
        QTest::addColumn<int>("value");
        QTest::newRow("lowest") << int(std::numeric_limits<int16_t>::min());
        QTest::newRow("minus one") << -1;
        QTest::newRow("highest") << int(std::numeric_limits<int16_t>::max());
    }
    void sixteenBitValues()
    {
        QFETCH(int, value);
        KelvoData r;
        r.setID(int16_t(value));
        r.setDistance(int16_t(value));
        QCOMPARE(int(r.ID()), value);
        QCOMPARE(int(r.Distance()), value);
    }

    void timeViewedKeepsSeconds()
    {
        const QDateTime when(QDate(2024, 3, 9), QTime(17, 23, 59));
        KelvoData r;
        r.setTimeViewed(ulvane::DateValue(when));
        QCOMPARE(ulvane::DateTimeOf(r.TimeViewed()), when);
    }

    // A change through one holder is seen through every other: the location list window
    // shifts its pick in place, and a second pick shifts the same object again.
    void holdersShareOneRecord()
    {
        auto list = std::make_shared<LocationCollection>();
        auto record = std::make_shared<KelvoData>();
        record->setLongitude(-81.13267f);
        list->Add(record);

        KelvoRecord picked = list->Item(1);
        picked->setLongitude(picked->Longitude() + 0.00001f);
        KelvoRecord again = list->Item(1);
        again->setLongitude(again->Longitude() + 0.00001f);

        QCOMPARE(picked.get(), record.get());
        // The expected value repeats the two float additions, because adding 0.00002f once could
        // round differently.
        QCOMPARE(list->Item(1)->Longitude(), (-81.13267f + 0.00001f) + 0.00001f);
        // The four owners are record, the collection's entry, picked and again; the pointer
        // returned on the line above is already gone.
        QCOMPARE(record.use_count(), 4);
    }

    void collectionIsNumberedFromOne()
    {
        LocationCollection c;
        QCOMPARE(c.Count(), 0);
        // A place outside 1 to Count() gives a null pointer, also when the collection is empty.
        QVERIFY(!c.Item(1));
        for (int16_t id : {int16_t(10), int16_t(20), int16_t(30)}) {
            auto r = std::make_shared<KelvoData>();
            r->setID(id);
            c.Add(r);
        }
        QCOMPARE(c.Count(), 3);
        QCOMPARE(c.Item(1)->ID(), int16_t(10));
        QCOMPARE(c.Item(3)->ID(), int16_t(30));
        QVERIFY(!c.Item(0));
        QVERIFY(!c.Item(4));
        QVERIFY(!c.Item(-1));

        QVERIFY(!c.Remove(0));
        QVERIFY(!c.Remove(4));
        // Removal closes the gap: 30 moves from place 3 to place 2.
        QVERIFY(c.Remove(2));
        QCOMPARE(c.Count(), 2);
        QCOMPARE(c.Item(2)->ID(), int16_t(30));
    }

    void noneIsNotEmpty()
    {
        LocationCollectionPtr none;
        auto empty = std::make_shared<LocationCollection>();
        QVERIFY(!none);
        QVERIFY(empty);
        QCOMPARE(empty->Count(), 0);
    }
};

QTEST_APPLESS_MAIN(TestKelvoData)
#include "tst_kelvodata.moc"
