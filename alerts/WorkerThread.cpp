#include "alerts/WorkerThread.h"

#include <QThread>

#include <atomic>

namespace ulvane::alerts {

namespace {
std::atomic<bool> leftRunning{false};
}

WorkerThread::WorkerThread(QString name) : m_name(std::move(name)) {}

WorkerThread::~WorkerThread()
{
    if (!m_thread)
        return;
    m_thread->quit();
    if (m_thread->wait(StopWaitMs)) {
        delete m_thread;
        return;
    }
    // Left to end with the process; should its call return first, it is freed on this thread.
    leftRunning = true;
    QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

void WorkerThread::start(QObject* worker)
{
    m_thread = new QThread;
    m_thread->setObjectName(m_name);
    worker->moveToThread(m_thread);
    // Deleted as the thread finishes, before it handles its last deferred deletions: what the
    // worker's parts hand to deleteLater as they go (a sound effect's stream) still goes.
    QObject::connect(
        m_thread, &QThread::finished, worker, [worker] { delete worker; }, Qt::DirectConnection);
    m_thread->start();
}

bool WorkerThread::AnyLeftRunning()
{
    return leftRunning;
}

} // namespace ulvane::alerts
