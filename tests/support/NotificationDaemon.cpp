/*
 * Brings up a virtual X display, a private session bus and dunst as child processes, in that
 * order, because dunst needs the other two. Display and bus each announce their number or address
 * on standard output, and dunst gets both through its environment. Tests then read what dunst
 * received through dunstctl, or the raw Notify calls through dbus-monitor. A count of the notices
 * already handed out lets each reading return just the new ones, and stop() resets it with
 * everything else.
 */
#include "tests/support/NotificationDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace {

// Applies to each wait, not to start() as a whole: firstLine() allows it once for the process to
// start and once more for its line.
constexpr int StartTimeoutMs = 15000;

// The first line a process prints on standard output, or an empty text.
QString firstLine(QProcess& p, int timeoutMs)
{
    if (!p.waitForStarted(timeoutMs))
        return {};
    const QDeadlineTimer deadline(timeoutMs);
    // Waiting in steps of 100 ms lets the loop notice a process that ended without printing; a
    // line it left behind is still read.
    while (!p.canReadLine() && p.state() == QProcess::Running && !deadline.hasExpired())
        p.waitForReadyRead(100);
    return QString::fromLocal8Bit(p.readLine()).trimmed();
}

// Asks the child to end, kills it after 3 s and frees it. A null pointer is accepted, so stop()
// also works after a start that got only part of the way.
void end(std::unique_ptr<QProcess>& p)
{
    if (!p)
        return;
    if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    p.reset();
}

} // namespace

NotificationDaemon::NotificationDaemon() = default;

NotificationDaemon::~NotificationDaemon()
{
    stop();
}

QString NotificationDaemon::missingPrograms()
{
    QStringList missing;
    // Looked up on PATH, as the bare names given to QProcess are.
    for (const char* name : {"Xvfb", "dbus-daemon", "dunst", "dunstctl", "dbus-monitor"})
        if (QStandardPaths::findExecutable(QLatin1String(name)).isEmpty())
            missing << QLatin1String(name);
    return missing.join(QStringLiteral(", "));
}

bool NotificationDaemon::start(bool withService)
{
    // A repeated start begins afresh, with no process, address or notice count left from the one
    // before.
    stop();
    m_xvfb = std::make_unique<QProcess>();
    // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard output,
    // so 99 there becomes ":99".
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    const QString number = firstLine(*m_xvfb, StartTimeoutMs);
    if (number.isEmpty()) {
        qWarning("Xvfb did not start: %s", m_xvfb->readAllStandardError().constData());
        return false;
    }
    m_display = QLatin1Char(':') + number;

    // A session bus of the test's own that starts nothing on demand: the system's session
    // configuration would start dunst (or another daemon) at the first Notify.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile conf(config);
    if (!conf.open(QIODevice::WriteOnly))
        return false;
    // The socket lies in the temporary folder and goes with it. The eavesdrop rules let
    // dbus-monitor see calls that are addressed to dunst.
    conf.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
        QFile::encodeName(m_dir.path()) +
        "</listen>\n  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
        "eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    conf.close();
    m_bus = std::make_unique<QProcess>();
    // --nofork keeps the daemon the direct child that end() can signal.
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {"--config-file", config, "--nofork", "--nopidfile", "--print-address=1"});
    m_busAddress = firstLine(*m_bus, StartTimeoutMs);
    // On failure, what has already started stays up until stop() or the destructor.
    if (m_busAddress.isEmpty()) {
        qWarning("dbus-daemon did not start: %s", m_bus->readAllStandardError().constData());
        return false;
    }
    if (!withService)
        return true;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path()); // dunst's defaults, no user rc
    // On a Wayland desktop dunst could otherwise draw there instead of on the Xvfb display.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_dunst = std::make_unique<QProcess>();
    m_dunst->setProcessEnvironment(env);
    // Merged so that the warning below holds all that dunst printed.
    m_dunst->setProcessChannelMode(QProcess::MergedChannels);
    m_dunst->start(QStringLiteral("dunst"), {});
    if (!waitForService(StartTimeoutMs)) {
        qWarning("dunst did not take the notification service: %s", m_dunst->readAll().constData());
        return false;
    }
    return true;
}

bool NotificationDaemon::waitForService(int timeoutMs)
{
    const QString name = QStringLiteral("notification-daemon-probe");
    bool registered = false;
    {
        // The inner block ends the life of `bus` before disconnectFromBus(): as long as a
        // QDBusConnection object refers to the connection, it is not really closed.
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, name);
        const QDeadlineTimer deadline(timeoutMs);
        while (bus.isConnected() && m_dunst->state() != QProcess::NotRunning &&
               !deadline.hasExpired()) {
            // A running dunst is not enough: Notify calls reach it only once it owns this name.
            if (bus.interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.Notifications"))) {
                registered = true;
                break;
            }
            QThread::msleep(50);
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return registered;
}

void NotificationDaemon::stop()
{
    // Clients go before what they are connected to: the monitor and dunst before the bus, the
    // display last.
    end(m_monitor);
    m_monitored.clear();
    end(m_dunst);
    end(m_bus);
    end(m_xvfb);
    m_busAddress.clear();
    m_display.clear();
    // The count is an index into dunst's history, which goes with the dunst that held it.
    m_taken = 0;
}

QString NotificationDaemon::dunstctl(const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // dunstctl talks to dunst over the bus, so it needs this address but no display.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("dunstctl"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool NotificationDaemon::startMonitor()
{
    // A new monitor drops the text an earlier one collected.
    end(m_monitor);
    m_monitored.clear();
    m_monitor = std::make_unique<QProcess>();
    m_monitor->start(QStringLiteral("dbus-monitor"),
                     {"--address", m_busAddress,
                      "type='method_call',interface='org.freedesktop.Notifications',"
                      "member='Notify'"});
    // It prints the signal of its own name once it watches.
    return !firstLine(*m_monitor, StartTimeoutMs).isEmpty();
}

QString NotificationDaemon::monitored()
{
    if (m_monitor) {
        // Waits at most 100 ms and returns all the text so far, not just the new part, so a caller
        // can poll until the expected call shows up.
        m_monitor->waitForReadyRead(100);
        m_monitored += QString::fromUtf8(m_monitor->readAllStandardOutput());
    }
    return m_monitored;
}

int NotificationDaemon::displayedCount()
{
    return dunstctl({"count", "displayed"}).trimmed().toInt();
}

QList<NotificationDaemon::Notice> NotificationDaemon::takeNotices()
{
    // Notices still on the screen are not in the history yet; closing them moves them there.
    dunstctl({"close-all"});
    // Closing is handled on dunst's own loop; the history has them once the count says so.
    const QDeadlineTimer deadline(5000);
    while (displayedCount() > 0 && !deadline.hasExpired())
        QThread::msleep(20);

    // The list sits one level down, as the first element of the "data" array. Output that is not
    // such JSON gives an empty list.
    const QJsonArray all = QJsonDocument::fromJson(dunstctl({"history"}).toUtf8())
                               .object()
                               .value(QStringLiteral("data"))
                               .toArray()
                               .at(0)
                               .toArray();
    QList<Notice> notices;
    for (const QJsonValue v : all) {
        const QJsonObject o = v.toObject();
        // Each field is an object of its own with the value under "data"; a missing one reads as 0
        // or an empty text.
        const auto field = [&o](const char* key) {
            return o.value(QLatin1String(key)).toObject().value(QStringLiteral("data"));
        };
        Notice n;
        n.id = field("id").toInt();
        n.appName = field("appname").toString();
        n.summary = field("summary").toString();
        n.body = field("body").toString();
        n.message = field("message").toString();
        // toInt() would give 0 for a number beyond int, which in microseconds is reached after
        // about 35 minutes.
        n.timeout = static_cast<qint64>(field("timeout").toDouble());
        notices << n;
    }
    std::reverse(notices.begin(), notices.end()); // dunst lists the newest first
    // dunst lists its whole history each time: with 3 notices taken before and 5 listed now,
    // mid(3) gives the last two and m_taken becomes 5.
    const QList<Notice> fresh = notices.mid(m_taken);
    m_taken = notices.size();
    return fresh;
}

QString NotificationDaemon::shownText(const QString& markup)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = markup;
    // Tags go before the entities are read, so an escaped &lt;b&gt; survives as the visible text
    // <b>.
    text.remove(tag);
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    // Must come last: &amp;lt; stands for the text &lt; and would otherwise be read twice, ending
    // as <.
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}
