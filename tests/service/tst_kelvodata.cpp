// The site list's records: one record shared by all its holders, and the list's numbering.
// The record's own fields are plain values and have no test of their own.

#include "service/KelvoData.h"
#include "service/LocationCollection.h"

#include <QTest>

class TestKelvoData final : public QObject
{
    Q_OBJECT
private slots:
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
};

QTEST_APPLESS_MAIN(TestKelvoData)
#include "tst_kelvodata.moc"
