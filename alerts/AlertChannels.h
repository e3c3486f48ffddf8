#pragma once
// What an alert does beside the warning box, through the window's AlertServices: the sound,
// the record in the history (on disk before the box goes up), the desktop notification and the
// spoken warning, as the settings say. Nothing here touches the disk, the bus or the audio
// stack before the first alert or the first look at the history.

#include "alerts/AlertEntry.h"
#include "alerts/AlertServices.h"

#include <QImage>
#include <QObject>

namespace ulvane::alerts {

class AlertHistory;

class AlertChannels final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AlertChannels)
public:
    explicit AlertChannels(AlertServices services, QObject* parent = nullptr);
    ~AlertChannels() override;

    /// Plays the alert sound, records the alert, synced to disk, then starts the notification
    /// with icon (Alerts/Notify: in auto only when windowActive is false) and the spoken
    /// warning (Alerts/Speak), and returns at once. warning is the box's text.
    void Announce(AlertEntry& entry, const QString& warning, bool windowActive, const QImage& icon);

    /// The box, the clock and the export dialog, for the window's own use.
    const AlertServices& Services() const { return m_services; }

    AlertHistory& History();

    /// What the user should be told about the history since the last call; empty if nothing.
    QString TakeNotice();

private:
    AlertServices m_services;
    AlertHistory* m_history = nullptr;
};

} // namespace ulvane::alerts
