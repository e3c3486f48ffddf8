/*
 * Runs one worker object on its own named thread and ends that thread with a bounded wait.
 */
#include "alerts/WorkerThread.h"

#include <QThread>

namespace ulvane::alerts {

namespace {
constexpr int StopWaitMs = 2000;
}

WorkerThread::WorkerThread(QString name) : m_name(std::move(name)) {}

WorkerThread::~WorkerThread()
{
    if (!m_thread)
        return;
    m_thread->quit();
    // After a timeout the QThread object is left alone, because destroying one that still runs
    // aborts the program.
    if (m_thread->wait(StopWaitMs))
        delete m_thread;
}

void WorkerThread::start(QObject* worker)
{
    m_thread = new QThread;
    m_thread->setObjectName(m_name);
    worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread->start();
}

} // namespace ulvane::alerts
