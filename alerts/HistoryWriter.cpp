/*
 * Hands alert entries from the caller's thread to a worker that writes them one at a time. Record
 * counts the entry in the shared Pending and queues it; the worker writes it, stores any notice,
 * lowers the count and wakes a waiting caller. Both sides hold Pending through a shared_ptr, so a
 * worker that outlasts the writer can still report into it.
 */
#include "alerts/HistoryWriter.h"

#include "alerts/AlertHistory.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

namespace ulvane::alerts {

struct HistoryWriter::Pending
{
    QMutex mutex;
    QWaitCondition drained;
    int count = 0; // entries handed over and not yet written or failed
    QStringList notices;
};

// The history's own connection, on the writer's thread.
class HistoryWriterWorker final : public QObject
{
    Q_OBJECT
public:
    HistoryWriterWorker(const QString& path, std::shared_ptr<HistoryWriter::Pending> pending)
        : m_history(new AlertHistory(path, this)), m_pending(std::move(pending))
    {
        m_history->setBusyTimeout(HistoryWriter::BusyTimeoutMs);
    }

    void write(AlertEntry entry)
    {
        // Done without the mutex: the write may wait long for the file, and Record and TakeNotice
        // on the other thread must not wait with it.
        m_history->Record(entry);
        const QString notice = m_history->TakeNotice();
        {
            // Notice and count change under one lock, so once WaitForPending returns true,
            // TakeNotice finds the notices of those writes.
            QMutexLocker lock(&m_pending->mutex);
            if (!notice.isEmpty())
                m_pending->notices << notice;
            --m_pending->count;
            m_pending->drained.wakeAll();
        }
        emit written(!notice.isEmpty());
    }

signals:
    void written(bool noticed);

private:
    AlertHistory* m_history; // a child: it goes to the thread with the worker
    std::shared_ptr<HistoryWriter::Pending> m_pending;
};

HistoryWriter::HistoryWriter(QString path, QObject* parent)
    : QObject(parent), m_pending(std::make_shared<Pending>()), m_path(std::move(path)),
      m_thread(QStringLiteral("ulvane-history"))
{
}

HistoryWriter::~HistoryWriter()
{
    WaitForPending(StopWaitMs);
}

void HistoryWriter::Record(const AlertEntry& entry)
{
    if (!m_thread.started()) {
        m_worker = new HistoryWriterWorker(m_path, m_pending);
        connect(m_worker, &HistoryWriterWorker::written, this, &HistoryWriter::written);
        m_thread.start(m_worker);
    }
    {
        // Counted before the job is queued. The other way round, the worker could finish first and
        // take the count to -1.
        QMutexLocker lock(&m_pending->mutex);
        ++m_pending->count;
    }
    HistoryWriterWorker* worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker, entry] { worker->write(entry); });
}

bool HistoryWriter::WaitForPending(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_pending->mutex);
    // Each written entry wakes this loop, so the count is tested again each time. The deadline is
    // a fixed point in time, so many wake-ups do not lengthen the wait.
    while (m_pending->count > 0)
        if (!m_pending->drained.wait(&m_pending->mutex, deadline))
            break;
    return m_pending->count == 0;
}

QString HistoryWriter::TakeNotice()
{
    QMutexLocker lock(&m_pending->mutex);
    const QString text = m_pending->notices.join(QStringLiteral("\n\n"));
    m_pending->notices.clear();
    return text;
}

} // namespace ulvane::alerts

#include "HistoryWriter.moc"
