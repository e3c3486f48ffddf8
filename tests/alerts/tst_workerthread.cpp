// The one stop rule of the alert channels' threads: an idle thread ends with its WorkerThread
// and deletes its worker there; one caught in a call is waited for StopWaitMs, then left
// running and told of (AnyLeftRunning), and frees itself once the call returns.

#include "alerts/WorkerThread.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>

using ulvane::alerts::WorkerThread;

class TestWorkerThread final : public QObject
{
    Q_OBJECT
private slots:
    // Runs first: nothing is left running yet.
    void idleThreadEndsWithItsWorker()
    {
        auto* worker = new QObject;
        QThread* deletedOn = nullptr;
        QThread* ranOn = nullptr;
        connect(
            worker, &QObject::destroyed, worker, [&] { deletedOn = QThread::currentThread(); },
            Qt::DirectConnection);
        QElapsedTimer clock;
        {
            WorkerThread thread(QStringLiteral("test-idle"));
            QVERIFY(!thread.started());
            thread.start(worker);
            QVERIFY(thread.started());
            QSemaphore ran;
            QMetaObject::invokeMethod(worker, [&] {
                ranOn = QThread::currentThread();
                ran.release();
            });
            ran.acquire();
            clock.start();
        }
        QVERIFY2(clock.elapsed() < WorkerThread::StopWaitMs, "an idle thread was waited out");
        QVERIFY(ranOn != QThread::currentThread());
        QCOMPARE(deletedOn, ranOn);
        QVERIFY(!WorkerThread::AnyLeftRunning());
    }

    void threadCaughtInACallIsLeftRunning()
    {
        auto* worker = new QObject;
        bool workerGone = false;
        connect(worker, &QObject::destroyed, this, [&] { workerGone = true; });
        QSemaphore entered;
        QSemaphore release;
        QPointer<QThread> held;
        QElapsedTimer clock;
        {
            WorkerThread thread(QStringLiteral("test-held"));
            thread.start(worker);
            held = worker->thread();
            QMetaObject::invokeMethod(worker, [&] {
                entered.release();
                release.acquire(); // a call that does not return, as into a hung audio server
            });
            entered.acquire();
            clock.start();
        }
        const qint64 waited = clock.elapsed();
        qInfo("waited %lld ms for the held thread", waited);
        QVERIFY(waited >= WorkerThread::StopWaitMs - 50);
        QVERIFY(waited < WorkerThread::StopWaitMs + 2000);
        QVERIFY(WorkerThread::AnyLeftRunning());
        QVERIFY(held && held->isRunning());

        release.release();
        QTRY_VERIFY(held.isNull());
        QTRY_VERIFY(workerGone);
    }
};

QTEST_GUILESS_MAIN(TestWorkerThread)
#include "tst_workerthread.moc"
