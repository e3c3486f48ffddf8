#pragma once
// Writes alerts into the history on a thread of its own, so that an alert's box never waits for
// the file: another running instance may hold it for seconds. Entries are written in the order
// given, each synced to disk before the next; until then an entry lives only in memory, so a
// crash between the box and the write loses that one entry.
//
// Use: one writer per history file, beside the AlertHistory that reads it:
//     HistoryWriter writer(path);
//     writer.Record(entry);        // returns at once
//     writer.WaitForPending(2000); // before reading what was just recorded

#include "alerts/AlertEntry.h"
#include "alerts/WorkerThread.h"

#include <QObject>
#include <QString>

#include <memory>

namespace ulvane::alerts {

class HistoryWriterWorker;

class HistoryWriter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HistoryWriter)
public:
    /// How long a write waits for another instance to let go of the file before it fails.
    static constexpr int BusyTimeoutMs = 10000;
    /// How long the writer's end waits for what is still to be written.
    static constexpr int StopWaitMs = 5000;

    /// Writes to the history file at path, which is opened at the first entry.
    explicit HistoryWriter(QString path, QObject* parent = nullptr);
    /// Waits up to StopWaitMs for the entries not yet written.
    ~HistoryWriter() override;

    /// Appends a copy of the entry to the history; returns at once.
    void Record(const AlertEntry& entry);

    /// Waits up to timeoutMs for every entry recorded so far to be written (or to have failed);
    /// false when some are still waiting.
    bool WaitForPending(int timeoutMs);

    /// What the user should be told about the writes since the last call; empty if nothing.
    QString TakeNotice();

signals:
    /// An entry was written, or could not be (noticed: TakeNotice has something); delivered on
    /// the writer's own thread.
    void written(bool noticed);

public:
    struct Pending; // what the writer and its thread share

private:
    std::shared_ptr<Pending> m_pending;
    QString m_path;
    WorkerThread m_thread;
    HistoryWriterWorker* m_worker = nullptr; // lives on m_thread
};

} // namespace ulvane::alerts
