#pragma once
// One worker object on a thread of its own, for work that may block (a bus that never
// answers, an audio server that hangs) and must never hold up the caller's thread. The worker
// is deleted on its thread when the thread ends. On destruction the thread gets a moment to
// end; one still caught in a call is left to end with the process rather than hold up the exit.

#include <QString>

class QObject;
class QThread;

namespace ulvane::alerts {

class WorkerThread final
{
public:
    explicit WorkerThread(QString name);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /// Moves the worker (without a parent) onto a new thread and starts it; the thread owns
    /// the worker from then on.
    void start(QObject* worker);
    bool started() const { return m_thread != nullptr; }

private:
    QString m_name;
    QThread* m_thread = nullptr;
};

} // namespace ulvane::alerts
