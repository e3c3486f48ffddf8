/*
 * Holds one connection to gpsd and condenses the reports that arrive on it into a Drain per call.
 * connect() is meant to be called again while it returns Pending: the lookup, the address list and
 * the socket stay in members, and each call goes on from there. Once connected, drain() cuts the
 * bytes into lines, has ParseReport read each one and lets take() merge the result. Failures go
 * through fail(), which closes everything, so the next connect() starts from the beginning. Only
 * the name lookup runs on another thread, and it shares just the Resolution record.
 */
#include "gps/GpsdClient.h"

#include "common/NumberText.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpsd {

namespace {

// A connect that has had no answer for this long is given up (the kernel would wait minutes).
constexpr int64_t kConnectDeadlineMs = 10000;

// The steady clock does not jump when the system time is set, so deadlines keep their length.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A deadline already past gives 0, since a negative timeout would make poll wait without end.
int remainingMs(int64_t deadline)
{
    const int64_t left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Copies the sockaddr bytes out, so the list can be freed as soon as this returns.
std::vector<QByteArray> addressesOf(const addrinfo* list)
{
    std::vector<QByteArray> out;
    for (const addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_socktype == SOCK_STREAM && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
            out.emplace_back(reinterpret_cast<const char*>(a->ai_addr),
                             static_cast<qsizetype>(a->ai_addrlen));
    return out;
}

// An address literal (and "localhost") needs no name service, so it never waits.
bool resolveLiteral(const QString& host, uint16_t port, std::vector<QByteArray>& out)
{
    // Both loopback addresses are offered, IPv4 first; a gpsd listening only on ::1 is reached
    // when the first one is refused.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        out = {QByteArray(reinterpret_cast<const char*>(&v4), sizeof v4),
               QByteArray(reinterpret_cast<const char*>(&v6), sizeof v6)};
        return true;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo fail on a name instead of looking it up, so false tells
    // connect() that a real lookup is needed.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (getaddrinfo(host.toLatin1().constData(), service.constData(), &hints, &list) != 0)
        return false;
    out = addressesOf(list);
    freeaddrinfo(list);
    return true;
}

} // namespace

// A name lookup on a thread of its own: the name service may take seconds, and a tick waits
// for it only within its bound. An abandoned lookup ends by itself and frees its record.
struct Client::Resolution
{
    // Guards the fields below, which the lookup thread writes and connect() reads.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::vector<QByteArray> addresses;
};

Client::Client() = default;

Client::~Client()
{
    close();
}

bool Client::isConnected() const
{
    return m_connected;
}

// Works in any state and may be repeated. The error number and text survive it, and so does
// m_noDevice, which drain() still reads after a failure.
void Client::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_connected = false;
    // A lookup still running keeps its record alive through its own reference, so nothing waits
    // for it here.
    m_resolution.reset();
    m_candidates.clear();
    m_nextCandidate = 0;
    m_partial.clear();
    m_skippingLine = false;
}

// Closes first, then records the error. The number is an errno value or, from the name lookup, a
// getaddrinfo code.
Client::Step Client::fail(int number, const QString& source)
{
    close();
    m_errorNumber = number;
    m_errorText = QStringLiteral("Error (") + ulvane::IntegerText(number) + QStringLiteral("): ") +
                  AddressText(m_address) + QStringLiteral(" - ") + source;
    return Step::Failed;
}

// Tries addresses until one connects or is under way. The index moves on before the attempt, so a
// later call takes the following address; on Pending, m_fd stays open for connect() to poll.
Client::Step Client::startNextAddress()
{
    int lastError = ECONNREFUSED;
    while (m_nextCandidate < m_candidates.size()) {
        const QByteArray& a = m_candidates[m_nextCandidate++];
        const auto* sa = reinterpret_cast<const sockaddr*>(a.constData());
        m_fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(m_fd, sa, static_cast<socklen_t>(a.size())) == 0)
            return finishConnect();
        // The usual answer of a non-blocking connect: the outcome shows later through poll.
        if (errno == EINPROGRESS)
            return Step::Pending;
        // Saved before the close, which may change errno.
        lastError = errno;
        ::close(m_fd);
        m_fd = -1;
    }
    return fail(lastError, QString::fromLocal8Bit(std::strerror(lastError)));
}

Client::Step Client::finishConnect()
{
    // State left from an earlier connection is dropped here, so an old half line cannot be joined
    // to the new stream.
    m_connected = true;
    m_noDevice = false;
    m_partial.clear();
    m_skippingLine = false;
    // JSON reports only; with a device in the address, gpsd sends that device's alone.
    QByteArray watch = R"(?WATCH={"enable":true,"json":true)";
    if (!m_address.device.isEmpty()) {
        QByteArray device = m_address.device.toUtf8();
        // Backslashes go first; the other way round, those just put before the quotes would be
        // doubled. a"b becomes a\"b.
        device.replace('\\', "\\\\").replace('"', "\\\"");
        watch += R"(,"device":")" + device + '"';
    }
    watch += "};\n";
    // MSG_NOSIGNAL turns a peer already gone into an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(m_fd, watch.constData(), static_cast<size_t>(watch.size()),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    // A command sent only in part counts as a failure; as errno says nothing about that case, EIO
    // stands in.
    if (sent != watch.size()) {
        const int number = sent < 0 ? errno : EIO;
        return fail(number, QString::fromLocal8Bit(std::strerror(number)));
    }
    return Step::Connected;
}

// Two limits apply: `waitMs` bounds this call, while m_connectStartedMs bounds the whole attempt
// across calls.
Client::Step Client::connect(const Address& address, int waitMs)
{
    if (m_connected)
        return Step::Connected;
    const int64_t deadline = nowMs() + std::max(waitMs, 0);
    // The address is taken only when nothing is under way. To switch to another one, call close()
    // first; until then the argument has no effect.
    if (!m_resolution && m_fd < 0 && m_candidates.empty()) {
        m_address = address;
        m_connectStartedMs = nowMs();
        if (!resolveLiteral(address.host, address.port, m_candidates)) {
            auto r = std::make_shared<Resolution>();
            m_resolution = r;
            const std::string host = address.host.toStdString();
            const std::string service = std::to_string(address.port);
            // The thread captures copies and the shared record but not `this`, so the client may
            // be destroyed while the lookup still runs.
            std::thread([r, host, service] {
                addrinfo hints{};
                hints.ai_socktype = SOCK_STREAM;
                hints.ai_flags = AI_NUMERICSERV;
                addrinfo* list = nullptr;
                const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
                std::vector<QByteArray> found;
                if (error == 0) {
                    found = addressesOf(list);
                    freeaddrinfo(list);
                }
                // Locked only after getaddrinfo has returned, so connect() can wait with its
                // timeout and is not held up by the lookup.
                const std::lock_guard lock(r->mutex);
                r->error = error;
                r->addresses = std::move(found);
                r->finished = true;
                r->done.notify_all();
            }).detach();
        }
    }
    const auto overdue = [this] { return nowMs() - m_connectStartedMs >= kConnectDeadlineMs; };
    if (m_resolution) {
        std::unique_lock lock(m_resolution->mutex);
        m_resolution->done.wait_for(lock, std::chrono::milliseconds(remainingMs(deadline)),
                                    [this] { return m_resolution->finished; });
        if (!m_resolution->finished) {
            // The lock must go before fail(), whose close() may free the record and the mutex in
            // it. The same holds for the reset further down.
            lock.unlock();
            return overdue() ? fail(ETIMEDOUT, QStringLiteral("no answer from the name service"))
                             : Step::Pending;
        }
        const int error = m_resolution->error;
        m_candidates = std::move(m_resolution->addresses);
        lock.unlock();
        m_resolution.reset();
        if (error != 0)
            return fail(error, QString::fromLocal8Bit(gai_strerror(error)));
        if (m_candidates.empty())
            return fail(EAI_NONAME, QStringLiteral("no address for the host"));
        m_nextCandidate = 0;
    }
    // An open socket here means an earlier call left a connect pending; it is polled again and not
    // restarted.
    if (m_fd < 0) {
        const Step started = startNextAddress();
        if (started != Step::Pending)
            return started;
    }
    for (;;) {
        // The socket turns writable when the connect ends, whether well or badly; SO_ERROR then
        // tells which.
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        // A signal only repeats the poll, with the remaining time worked out afresh.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return overdue() ? fail(ETIMEDOUT, QString::fromLocal8Bit(std::strerror(ETIMEDOUT)))
                             : Step::Pending;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            return finishConnect();
        ::close(m_fd);
        m_fd = -1;
        // With no address left, this one's own error is reported; startNextAddress would only have
        // its ECONNREFUSED default to give.
        if (m_nextCandidate >= m_candidates.size())
            return fail(error, QString::fromLocal8Bit(std::strerror(error)));
        // If the next address is pending, the loop polls it within the same deadline.
        const Step next = startNextAddress();
        if (next != Step::Pending)
            return next;
    }
}

Drain Client::drain()
{
    Drain out;
    if (!m_connected) {
        out.lost = true;
        return out;
    }
    char buffer[16 * 1024];
    // Tested before each read, so a constant stream cannot hold the caller here; what is left
    // waits in the socket for the next drain.
    while (out.bytes < kDrainBudget) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Zero bytes means gpsd closed its end. That sets no errno, so ECONNRESET is reported.
        if (n <= 0) {
            const int number = n == 0 ? ECONNRESET : errno;
            fail(number, n == 0 ? QStringLiteral("gpsd closed the connection")
                                : QString::fromLocal8Bit(std::strerror(number)));
            // Reports taken before the loss stay in `out`, so a fix and `lost` can come together.
            out.lost = true;
            break;
        }
        out.bytes += n;
        const char* at = buffer;
        const char* end = buffer + n;
        while (at < end) {
            // Reads do not end where lines do: the part after the last newline stays in m_partial,
            // and the next read, perhaps in a later drain, completes it.
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            const char* stop = newline ? newline : end;
            if (!m_skippingLine)
                m_partial.append(at, stop - at);
            if (newline) {
                // A skipped line is not parsed when its end comes. One that passes kMaxLine but
                // ends within this read does get here, and ParseReport refuses it by its length.
                if (!m_skippingLine)
                    take(ParseReport(m_partial), out);
                m_partial.clear();
                m_skippingLine = false;
            } else if (m_partial.size() > kMaxLine) {
                m_partial.clear(); // no report is this long: drop it up to its end
                m_skippingLine = true;
            }
            at = newline ? newline + 1 : end;
        }
    }
    // One fix in the drain outweighs the TPVs without one, whichever came first.
    if (out.fix)
        out.tpvWithoutFix = false;
    out.noDevice = m_noDevice;
    return out;
}

// Refusals and other classes match no branch and change nothing.
void Client::take(const Report& report, Drain& out)
{
    if (const auto* devices = std::get_if<Devices>(&report)) {
        m_noDevice = devices->count == 0;
    } else if (std::holds_alternative<Device>(report)) { // one came (or went: a list follows)
        m_noDevice = false;
    } else if (const auto* tpv = std::get_if<Tpv>(&report)) {
        m_noDevice = false; // a device reports
        // A TPV that names another device is ignored, though it has already shown that a device
        // exists. One without a device name is accepted.
        if (!m_address.device.isEmpty() && !tpv->device.isEmpty() &&
            tpv->device != m_address.device)
            return;
        if (tpv->hasFix()) {
            // The latest fix replaces all of these together; a TPV without a speed clears the
            // earlier speed, so values of two reports are not mixed.
            out.fix = true;
            out.latitude = *tpv->latitude;
            out.longitude = *tpv->longitude;
            out.speed = tpv->speed;
            out.track = tpv->track;
        } else {
            out.tpvWithoutFix = true;
        }
    }
}

// Takes literals and "localhost" only; a name that needs a lookup gives false at once. Just the
// first address is tried, which for "localhost" is 127.0.0.1.
bool Answers(const QString& host, uint16_t port, int waitMs)
{
    const int64_t deadline = nowMs() + waitMs;
    std::vector<QByteArray> candidates;
    if (!resolveLiteral(host, port, candidates) || candidates.empty())
        return false;
    const auto* sa = reinterpret_cast<const sockaddr*>(candidates.front().constData());
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    QByteArray seen;
    if (::connect(fd, sa, static_cast<socklen_t>(candidates.front().size())) == 0 ||
        errno == EINPROGRESS) {
        // gpsd greets every client with its VERSION report, unasked.
        while (seen.size() < 4096 && !seen.contains('\n')) {
            // This one wait covers both the connect and the first bytes; a refused connect wakes
            // poll too, and the recv then fails.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                break;
            char buffer[1024];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            seen.append(buffer, n);
        }
    }
    ::close(fd);
    // A greeting cut off by the deadline or the size limit has no newline and counts as no answer.
    const qsizetype newline = seen.indexOf('\n');
    if (newline < 0)
        return false;
    // ParseReport has no type of its own for VERSION, so it arrives as OtherClass with its name.
    const Report greeting = ParseReport(QByteArrayView(seen).first(newline));
    const auto* other = std::get_if<OtherClass>(&greeting);
    return other && other->name == QLatin1String("VERSION");
}

} // namespace gpsd
