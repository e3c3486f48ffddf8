#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The bus is reached on a thread of the
// notifier's own, at its first notification: connecting to a bus that does not answer can take
// many seconds, and an alert waits for nothing. A notification the service has not taken within
// 1 s of Notify, counting the wait for the bus, is dropped: a late warning would only mislead.
// Each notification replaces the previous one of this notifier, and goes by itself after the time
// it is given (a warning left on the screen for hours would only mislead).

#include "alerts/WorkerThread.h"

#include <QImage>
#include <QObject>
#include <QString>

namespace ulvane::alerts {

class NotifyWorker;

class DesktopNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DesktopNotifier)
public:
    /// Sends to the bus at busAddress (a D-Bus address); an empty address means there is no
    /// bus, and nothing is ever sent. icon, when not null, goes with each notification.
    explicit DesktopNotifier(QString busAddress, QImage icon = {}, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    /// The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
    /// that socket exists; empty when there is none (no bus is started for us).
    static QString SessionBusAddress();

    /// The notification's body for a plain text: the markup characters escaped, and control
    /// characters other than tab and line feed shown as U+FFFD.
    static QString BodyText(const QString& text);

    /// How long a notification stays when it is not told otherwise.
    static constexpr int DefaultExpireSeconds = 30;

    /// Shows the plain text as a critical notification with the summary "Ulvane", in the place
    /// of this notifier's previous one, for expireSeconds (0: until the user closes it);
    /// returns at once.
    void Notify(const QString& text, int expireSeconds = DefaultExpireSeconds);

signals:
    /// The outcome of one Notify, delivered on the notifier's own thread: the service's id for the
    /// notification, or 0 and the reason it was not shown.
    void finished(uint id, const QString& error);

private:
    QString m_address;
    QImage m_icon;
    WorkerThread m_thread;
    NotifyWorker* m_worker = nullptr; // lives on m_thread, and holds the bus connection
};

} // namespace ulvane::alerts
