// A published value read by several threads while another replaces it over and over: no reader
// ever reads a value that has gone or is half made, none goes back to an older one, and a
// replacement returns only once no reader is still in the old value. Run under the sanitizers
// and ThreadSanitizer, which see a value read after it went, or read without an order to its
// making.

#include "server/Published.h"

#include <QTest>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using kelvo::Published;

namespace {

// A value that says when it is read half made or after it went: each of its numbers is its
// generation while it lives, and -1 after.
struct Generation
{
    explicit Generation(int n) { numbers.fill(n); }
    ~Generation() { numbers.fill(-1); }
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    // Its generation, or -1 when its numbers disagree or it has gone.
    int Read() const
    {
        const int first = numbers.front();
        for (const int n : numbers)
            if (n != first)
                return -1;
        return first;
    }

    std::array<int, 32> numbers{};
};

} // namespace

class tst_Published final : public QObject
{
    Q_OBJECT

private slots:
    void readersSeeOnlyLiveValuesInOrder_data();
    void readersSeeOnlyLiveValuesInOrder();
    void publishWaitsForTheReadOfTheOldValue();
};

void tst_Published::readersSeeOnlyLiveValuesInOrder_data()
{
    QTest::addColumn<bool>("readersComeAndGo");
    QTest::newRow("readers stay") << false;
    // Readers made and dropped beside the replacements, as server threads' queries are.
    QTest::newRow("readers come and go") << true;
}

// Each old value goes as soon as Publish returns it: a reader still in it would see -1 (and
// the sanitizers a read of freed memory).
void tst_Published::readersSeeOnlyLiveValuesInOrder()
{
    QFETCH(bool, readersComeAndGo);
    constexpr int Readers = 4;
    constexpr int Generations = 3000; // at least
    Published<Generation> published(std::make_shared<const Generation>(0));
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<int> reads{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    readers.reserve(Readers);
    for (int r = 0; r < Readers; ++r)
        readers.emplace_back([&] {
            auto reader = std::make_unique<Published<Generation>::Reader>(published);
            started.fetch_add(1);
            int last = 0;
            for (int i = 0; !done.load(); ++i) {
                if (readersComeAndGo && i % 16 == 0)
                    reader = std::make_unique<Published<Generation>::Reader>(published);
                const auto lease = reader->Read();
                const int seen = lease->Read();
                std::this_thread::yield(); // a while in the value, as an answer takes
                if (seen < last || lease->Read() != seen)
                    faults.fetch_add(1);
                last = seen;
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    while (started.load() < Readers)
        std::this_thread::yield();
    // Replacements go on until the readers have read a good many times, however the threads
    // are scheduled.
    int held = 0; // old values that someone besides Publish still held
    int n = 0;
    while (++n <= Generations || reads.load() < 20 * Generations) {
        std::shared_ptr<const Generation> old =
            published.Publish(std::make_shared<const Generation>(n));
        if (old.use_count() != 1 || old->Read() != n - 1)
            ++held;
        old.reset(); // gone: its numbers are -1 from here
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    QCOMPARE(faults.load(), 0);
    QCOMPARE(held, 0);
    QCOMPARE(published.Current()->Read(), n - 1);
}

// A reader in the old value holds the replacement up until its read ends, while a read begun
// meanwhile already gets the new value.
void tst_Published::publishWaitsForTheReadOfTheOldValue()
{
    Published<Generation> published(std::make_shared<const Generation>(1));
    Published<Generation>::Reader slow(published);
    Published<Generation>::Reader other(published);
    std::atomic<bool> returned{false};
    std::shared_ptr<const Generation> old;
    std::jthread publisher; // joined after the lease has gone, however the test ends
    std::optional<Published<Generation>::Reader::Lease> lease;
    lease.emplace(slow);
    QCOMPARE((*lease)->Read(), 1);

    publisher = std::jthread([&] {
        old = published.Publish(std::make_shared<const Generation>(2));
        returned = true;
    });
    QTRY_COMPARE(published.Current()->Read(), 2);
    QCOMPARE(other.Read()->Read(), 2);
    QTest::qWait(100); // time to return, were it not held
    QVERIFY(!returned.load());
    QCOMPARE((*lease)->Read(), 1);

    lease.reset();
    publisher.join();
    QVERIFY(returned.load());
    QVERIFY(old);
    QCOMPARE(old->Read(), 1);
    QCOMPARE(slow.Read()->Read(), 2);
}

QTEST_GUILESS_MAIN(tst_Published)
#include "tst_published.moc"
