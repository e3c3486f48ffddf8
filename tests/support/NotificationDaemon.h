#pragma once
// A real notification daemon for a test: Xvfb (dunst draws on an X display), a private D-Bus
// session bus and dunst on it, all stopped when the test lets go of them. What dunst received
// is read back with `dunstctl history`. The user's own bus and desktop are never touched.

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class NotificationDaemon final
{
public:
    NotificationDaemon();
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    /// What is missing to run one (Xvfb, dbus-daemon, dunst, dunstctl, dbus-monitor); empty when
    /// all are there.
    static QString missingPrograms();

    /// Starts the display and the bus, and dunst on them unless withService is false (a bus
    /// with nobody serving notifications). False, with a warning, when something did not come.
    bool start(bool withService = true);
    void stop();

    QString busAddress() const { return m_busAddress; }
    QString display() const { return m_display; }

    struct Notice
    {
        int id = 0;
        QString appName;
        QString summary;
        QString body;        // as sent, markup and all
        QString message;     // as dunst lays it out to show: its own markup around the texts
        qint64 timeout = -1; // dunst's timeout in microseconds: 0 (never) for critical
    };

    /// Closes what is on the screen and returns the notifications received since the last
    /// call, oldest first.
    QList<Notice> takeNotices();

    /// How many notifications are on the screen now.
    int displayedCount();

    /// Starts dbus-monitor on the bus, watching the Notify calls; what it printed since then.
    bool startMonitor();
    QString monitored();

    /// The text a markup text shows: tags dropped, the five entities read.
    static QString shownText(const QString& markup);

private:
    QString dunstctl(const QStringList& args);
    bool waitForService(int timeoutMs);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_dunst;
    std::unique_ptr<QProcess> m_monitor;
    QString m_monitored;
    QString m_display;
    QString m_busAddress;
    qsizetype m_taken = 0;
};
