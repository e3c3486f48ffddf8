#pragma once
// What an alert does beside the warning box, through the window's AlertServices: the sound,
// the record in the history (written on a thread of its own, so the box never waits for the
// file), the desktop notification and the spoken warning, as the settings say. Nothing here
// touches the disk, the bus or the audio stack before the first alert or the first look at the
// history.

#include "alerts/AlertEntry.h"
#include "alerts/AlertServices.h"

#include <QImage>
#include <QObject>

namespace ulvane::alerts {

class AlertHistory;
class HistoryWriter;

class AlertChannels final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AlertChannels)
public:
    /// How long a look at the history waits for the alerts still being written.
    static constexpr int HistoryWaitMs = 2000;

    explicit AlertChannels(AlertServices services, QObject* parent = nullptr);
    /// Waits a few seconds at most for the alerts not yet written (HistoryWriter::StopWaitMs).
    ~AlertChannels() override;

    /// Plays the alert sound, hands the alert to the history's writer, then starts the
    /// notification with icon (Alerts/Notify: in auto only when windowActive is false) and the
    /// spoken warning (Alerts/Speak), and returns at once. warning is the box's text; spoken,
    /// when not empty, is what the notification shows and the speech says instead of it (the
    /// road rule's "Level crossing ahead, 400 feet").
    void Announce(const AlertEntry& entry, const QString& warning, bool windowActive,
                  const QImage& icon, const QString& spoken = {});

    /// Hands an alert of a kind the user has switched off to the history alone: no sound, no
    /// notification, no speech. Its kind is recorded with MutedMark after it.
    void RecordMuted(const AlertEntry& entry);
    static inline const QString MutedMark = QStringLiteral(" (muted)");

    /// The box, the clock and the export dialog, for the window's own use.
    const AlertServices& Services() const { return m_services; }

    /// The history to show, once the alerts recorded so far are in it (waited for up to
    /// HistoryWaitMs; later ones show as they are written).
    AlertHistory& History();

    /// Waits up to timeoutMs for the alerts recorded so far to be written; false if some are not.
    bool WaitForHistory(int timeoutMs);

    /// What the user should be told about the history since the last call; empty if nothing.
    QString TakeNotice();

private:
    void record(const AlertEntry& entry);

    AlertServices m_services;
    AlertHistory* m_history = nullptr;
    HistoryWriter* m_writer = nullptr;
};

} // namespace ulvane::alerts
