#pragma once
// What an alert does beside the warning box: it is recorded in the history (on disk before
// the box goes up), sent as a desktop notification and spoken, as the settings say. Each
// channel is made at its first use, so nothing here touches the disk, the bus or the audio
// stack before the first alert or the first look at the history.

#include "alerts/AlertEntry.h"

#include <QImage>
#include <QObject>

namespace ulvane::alerts {

class AlertHistory;
class DesktopNotifier;
class SpeechEngine;

class AlertChannels final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AlertChannels)
public:
    /// icon goes with each notification; the history is kept in historyPath (empty: the
    /// default place), the bus is the session's.
    explicit AlertChannels(QImage icon, QString historyPath = {}, QObject* parent = nullptr);
    ~AlertChannels() override;

    /// Records the alert, synced to disk, then starts the notification and the spoken warning
    /// (Alerts/Notify: in auto only when windowActive is false; Alerts/Speak) and returns at
    /// once. warning is the box's text.
    void Announce(AlertEntry& entry, const QString& warning, bool windowActive);

    AlertHistory& History();

    /// What the user should be told about the history since the last call; empty if nothing.
    QString TakeNotice();

private:
    QImage m_icon;
    QString m_historyPath;
    AlertHistory* m_history = nullptr;
    DesktopNotifier* m_notifier = nullptr;
    SpeechEngine* m_speech = nullptr;
};

} // namespace ulvane::alerts
