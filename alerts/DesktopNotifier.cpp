/*
 * Puts an alert's text on the desktop through a D-Bus call and reports the outcome as a signal.
 * DesktopNotifier works on its caller's side: it escapes the text, fixes the deadline and queues
 * the job. NotifyWorker, created at the first notification, owns the bus connection and does
 * whatever may block. The worker holds its own copies of the address and icon, and results come
 * back only through its finished signal, so the two share no changing state. With an empty address
 * no worker is ever created.
 */
#include "alerts/DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ulvane::alerts {

namespace {

constexpr int CallTimeoutMs = 1000;
// The clamp to this limit comes before the multiplication by 1000, so the largest product is
// 86,400,000, which fits an int.
constexpr int MaxExpireSeconds = 86400; // a day: far more than a warning needs, and no overflow
// The type matters as much as the value: a uchar inside a QVariant goes out as a D-Bus byte, where
// an int would go out as a 32-bit integer.
constexpr uchar UrgencyCritical = 2;

// The hint "image-data" of the notification protocol: (iiibiiay), RGBA rows.
QVariant imageHint(const QImage& icon)
{
    // This format fixes the byte order in memory as R, G, B, A on every platform, which is what
    // the alpha flag, the 8 bits per sample and the 4 channels written below promise.
    const QImage rgba = icon.convertToFormat(QImage::Format_RGBA8888);
    QDBusArgument arg;
    arg.beginStructure();
    // The row stride and the data come from the same converted image, so they agree: a 48 by 48
    // icon gives a stride of 192 and 9216 bytes. The QByteArray copies the pixels, so the argument
    // outlives the local image.
    arg << rgba.width() << rgba.height() << static_cast<int>(rgba.bytesPerLine()) << true << 8 << 4
        << QByteArray(reinterpret_cast<const char*>(rgba.constBits()),
                      static_cast<qsizetype>(rgba.sizeInBytes()));
    arg.endStructure();
    return QVariant::fromValue(arg);
}

} // namespace

// Everything that touches the bus, on the notifier's thread. It keeps its own state, so that
// a worker still caught in a connect when the notifier goes never reaches back into it.
class NotifyWorker final : public QObject
{
    Q_OBJECT
public:
    // Qt keeps connection names for the whole process. Building the object's own address into the
    // name keeps two live workers from sharing, or closing, each other's connection.
    NotifyWorker(QString address, QImage icon)
        : m_address(std::move(address)), m_icon(std::move(icon)),
          m_name(QStringLiteral("ulvane-notify-%1").arg(reinterpret_cast<quintptr>(this)))
    {
    }
    ~NotifyWorker() override
    {
        if (m_connected)
            QDBusConnection::disconnectFromBus(m_name);
    }

    void send(const QString& body, int expireMs, QDeadlineTimer deadline);

signals:
    void finished(uint id, const QString& error);

private:
    QString m_address;
    QImage m_icon;
    QString m_name;
    bool m_connected = false;
    // Passed with the next call as the notification to replace; 0 asks for a new one. Only a
    // successful reply changes it, so a failed call leaves the last shown notification as the one
    // to replace.
    uint m_lastId = 0;
};

// A failed connect or a missed deadline is reported before this returns. Otherwise the reply
// handler reports later, so the worker's event loop stays free while the service answers.
void NotifyWorker::send(const QString& body, int expireMs, QDeadlineTimer deadline)
{
    if (!m_connected) {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_name);
        if (!bus.isConnected()) {
            const QString reason = bus.lastError().message();
            // Without this the name would stay taken, and the next connectToBus would hand back
            // the same dead connection instead of opening a new one.
            QDBusConnection::disconnectFromBus(m_name); // tried again next time
            emit finished(0, reason.isEmpty() ? QStringLiteral("cannot reach the bus") : reason);
            return;
        }
        // Set before the deadline is checked, so a connection that came too late for this
        // notification still serves the next one.
        m_connected = true;
    }
    // A bus slow to take the connection must not bring the warning up long after the alert.
    if (deadline.hasExpired()) {
        emit finished(0,
                      QStringLiteral("dropped: the bus took longer than %1 ms").arg(CallTimeoutMs));
        return;
    }

    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(UrgencyCritical));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.ulvane.Ulvane"));
    if (!m_icon.isNull())
        hints.insert(QStringLiteral("image-data"), imageHint(m_icon));

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The C++ types decide the D-Bus signature: m_lastId must stay unsigned and expireMs a signed
    // int, or the service will not recognise the call.
    call << QStringLiteral("Ulvane") << m_lastId << QStringLiteral("org.ulvane.Ulvane")
         << QStringLiteral("Ulvane") << body << QStringList() << hints << expireMs;

    // The reply gets only what is left of the deadline: 300 ms spent connecting leave about 700.
    // The lower bound of 1 covers a deadline that runs out between the check above and this line.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection(m_name).asyncCall(call, std::max<int>(1, int(deadline.remainingTime()))),
        this);
    // With the worker as context, the handler runs on the worker's thread and is dropped if the
    // worker goes first. The watcher is still emitting here, hence deleteLater instead of delete.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            emit finished(0, reply.error().message());
            return;
        }
        m_lastId = reply.value();
        emit finished(m_lastId, {});
    });
}

DesktopNotifier::DesktopNotifier(QString busAddress, QImage icon, QObject* parent)
    : QObject(parent), m_address(std::move(busAddress)), m_icon(std::move(icon)),
      m_thread(QStringLiteral("ulvane-notify"))
{
}

DesktopNotifier::~DesktopNotifier() = default;

QString DesktopNotifier::SessionBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString socket = QDir(runtime).filePath(QStringLiteral("bus"));
    // Returning an address with no socket behind it would make Notify start a worker only to fail;
    // an empty one lets it answer at once.
    if (!QFileInfo::exists(socket))
        return {};
    return QStringLiteral("unix:path=") + socket;
}

QString DesktopNotifier::BodyText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Goes by UTF-16 unit. Both halves of a surrogate pair reach the last branch, so characters
    // outside the basic plane survive. The range from 0x7F to 0x9F is DEL and the C1 controls.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else if ((u < 0x20 && u != '\t' && u != '\n') || (u >= 0x7F && u < 0xA0))
            out += QChar(QChar::ReplacementCharacter);
        else
            out += c;
    }
    return out;
}

void DesktopNotifier::Notify(const QString& text, int expireSeconds)
{
    if (m_address.isEmpty()) {
        // Emitted directly, so in this case the receiver hears the outcome before Notify returns.
        emit finished(0, QStringLiteral("no session bus"));
        return;
    }
    // The signal is connected before the thread starts, so no outcome can be missed. Later calls
    // reuse the same worker and with it the open connection.
    if (!m_thread.started()) {
        m_worker = new NotifyWorker(m_address, m_icon);
        connect(m_worker, &NotifyWorker::finished, this, &DesktopNotifier::finished);
        m_thread.start(m_worker);
    }
    // The lambda captures this local copy and not the notifier, so a job still queued or running
    // does not depend on the notifier's members.
    NotifyWorker* worker = m_worker;
    const QString body = BodyText(text);
    // The protocol's expire_timeout: milliseconds, 0 for never.
    const int expireMs = std::clamp(expireSeconds, 0, MaxExpireSeconds) * 1000;
    const QDeadlineTimer deadline(CallTimeoutMs); // from the alert, not from the bus's turn
    QMetaObject::invokeMethod(
        worker, [worker, body, expireMs, deadline] { worker->send(body, expireMs, deadline); });
}

} // namespace ulvane::alerts

#include "DesktopNotifier.moc"
