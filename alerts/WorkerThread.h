#pragma once
// One worker object on a thread of its own, for work that may block (a bus that never
// answers, an audio server that hangs) and must never hold up the caller's thread. The worker
// is deleted on its thread when the thread ends.
//
// The one stop rule of every alert channel's thread: on destruction the thread is asked to end
// and waited for StopWaitMs at most; one still caught in a call is left running, to end with
// the process (or to free itself should the call return while the program runs). The program
// then ends without the libraries' exit handlers (ExitProgram, app/Program.h), which would
// wait on that thread for good.

#include <QString>

class QObject;
class QThread;

namespace ulvane::alerts {

class WorkerThread final
{
public:
    /// How long a stopping thread is waited for before it is left to the process.
    static constexpr int StopWaitMs = 2000;

    explicit WorkerThread(QString name);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /// Moves the worker (without a parent) onto a new thread and starts it; the thread owns
    /// the worker from then on.
    void start(QObject* worker);
    bool started() const { return m_thread != nullptr; }

    /// Whether any worker thread was left running when its WorkerThread ended.
    static bool AnyLeftRunning();

private:
    QString m_name;
    QThread* m_thread = nullptr;
};

} // namespace ulvane::alerts
