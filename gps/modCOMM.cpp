#include "gps/modCOMM.h"

#include "common/NumberText.h"
#include "common/Settings.h"
#include "gps/LineSettings.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace modCOMM {

namespace {

constexpr int32_t kBufferSize = 1024;
constexpr int32_t kBadPortNumber = 9; // "Subscript out of range"
constexpr int32_t kOutOfMemory = 7;
constexpr int32_t kInternalError = 51;
constexpr cc_t kReadBoundDeciseconds = 10; // the 1000 ms read bound
// A read that fills the buffer leaves a backlog: a receiver faster than one buffer a tick.
// Further reads then take the rest, so that the newest sentence is read, within these bounds.
constexpr int32_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{50};
// Once the line's queue is empty the kernel may still hold bytes it has not handed on yet (a
// terminal's queue holds 4 KiB; the rest waits in the driver's buffers until room is made).
constexpr int kRefillWaitMs = 10;

// The error flags a read failure reports, as the serial drivers count them.
constexpr uint32_t kFlagOverrun = 0x2;
constexpr uint32_t kFlagParity = 0x4;
constexpr uint32_t kFlagFrame = 0x8;
constexpr uint32_t kFlagBreak = 0x10;
constexpr uint32_t kFlagBufferOverrun = 0x1;

struct CommPort
{
    int handle = -1;
    bool isOpen = false;
    termios lineSettings{};
    serial_icounter_struct seenCounts{}; // counts already reported as error flags
};

struct LastError
{
    int32_t number = 0;
    QString source;
    QString message;
};

std::array<CommPort, 5> g_ports; // 1-based; entry 0 unused
LastError g_error;
ReadFunction g_read = &::read;

bool validPort(int16_t port)
{
    return port >= 1 && port <= 4;
}

void record(int32_t number, const QString& source, const QString& message)
{
    g_error.number = number;
    g_error.source = source;
    g_error.message = message;
}

QString systemMessageText(int number)
{
    char buffer[256] = {};
    // GNU strerror_r returns its text, which need not be in the buffer.
    return modCOMM::SystemMessageText(strerror_r(number, buffer, sizeof buffer - 1));
}

int32_t recordDllError(const QString& source, int number)
{
    record(number, source, systemMessageText(number));
    return number;
}

// The error flags counted since the last look, which are then taken as seen (0 when the
// device keeps no counts, a pseudo-terminal for one).
uint32_t takeErrorFlags(CommPort& entry)
{
    serial_icounter_struct now{};
    if (entry.handle < 0 || ioctl(entry.handle, TIOCGICOUNT, &now) != 0)
        return 0;
    uint32_t flags = 0;
    if (now.overrun != entry.seenCounts.overrun)
        flags |= kFlagOverrun;
    if (now.buf_overrun != entry.seenCounts.buf_overrun)
        flags |= kFlagBufferOverrun;
    if (now.parity != entry.seenCounts.parity)
        flags |= kFlagParity;
    if (now.frame != entry.seenCounts.frame)
        flags |= kFlagFrame;
    if (now.brk != entry.seenCounts.brk)
        flags |= kFlagBreak;
    entry.seenCounts = now;
    return flags;
}

int32_t recordCommError(const QString& source, int16_t port, int number)
{
    recordDllError(source, number);
    const uint32_t flags = takeErrorFlags(g_ports[static_cast<size_t>(port)]);
    g_error.message += QStringLiteral("  COMM Error Flags = ") + ulvane::HexText(flags);
    return number;
}

// The receiver was unplugged (or the far end of a pseudo-terminal closed).
bool deviceGone(int number)
{
    return number == EIO || number == ENXIO || number == ENODEV;
}

void closeEntry(CommPort& entry)
{
    if (entry.handle >= 0)
        ::close(entry.handle); // also drops the flock
    entry = CommPort{};
}

QString devicePath(const QString& name)
{
    for (int n = 1; n <= 4; ++n) {
        if (name.compare(QStringLiteral("COM") + ulvane::IntegerText(n), Qt::CaseInsensitive) == 0)
            return ulvane::settings::SerialDevice(n);
    }
    return name;
}

// Opens the device for this process alone: TIOCEXCL keeps others out of a terminal, and
// flock also turns away root, which TIOCEXCL lets through. -1 with errno on failure.
int openExclusive(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    if (native.isEmpty() || native.contains('\0')) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int failure = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        failure = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (isatty(fd) && ioctl(fd, TIOCEXCL) != 0)
        failure = errno;
    else {
        // Non-blocking only while opening: reads are bounded by VMIN/VTIME instead.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            failure = errno;
    }
    if (failure != 0) {
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

int32_t openPort(int16_t port, const QString& name, const QString& settings)
{
    if (!validPort(port)) {
        record(kBadPortNumber, QStringLiteral("CommOpen"),
               QStringLiteral("Subscript out of range"));
        return kBadPortNumber;
    }
    CommPort& entry = g_ports[static_cast<size_t>(port)];
    if (entry.isOpen) {
        record(-1, QStringLiteral("CommOpen"), QStringLiteral("Port in use."));
        return -1;
    }
    entry.handle = openExclusive(devicePath(name));
    if (entry.handle < 0)
        return recordDllError(QStringLiteral("CommOpen (CreateFile)"), errno);
    entry.isOpen = true;

    // Queue sizes: the terminal driver sizes its own queues, nothing to recommend.
    // Purge: a device that is not a terminal has no queues; reading its line settings fails.
    if (isatty(entry.handle) && tcflush(entry.handle, TCIOFLUSH) != 0)
        return recordDllError(QStringLiteral("CommOpen (PurgeComm)"), errno);
    // Time-outs: VMIN 0 / VTIME 10 go out with the line settings below (termios holds both),
    // so a read returns what has arrived, waiting at most 1000 ms for the first byte.
    if (tcgetattr(entry.handle, &entry.lineSettings) != 0)
        return recordDllError(QStringLiteral("CommOpen (GetCommState)"), errno);
    const auto request = ParseLineSettings(settings);
    if (!request)
        return recordDllError(QStringLiteral("CommOpen (BuildCommDCB)"), EINVAL);
    ApplyLineSettings(*request, entry.lineSettings);
    entry.lineSettings.c_cc[VMIN] = 0;
    entry.lineSettings.c_cc[VTIME] = kReadBoundDeciseconds;
    if (tcsetattr(entry.handle, TCSANOW, &entry.lineSettings) != 0)
        return recordDllError(QStringLiteral("CommOpen (SetCommState)"), errno);
    // tcsetattr succeeds when any one change took; check what reading relies on: the rate,
    // raw input and the read bound. (A pseudo-terminal keeps its own character size.)
    termios applied{};
    if (tcgetattr(entry.handle, &applied) != 0)
        return recordDllError(QStringLiteral("CommOpen (SetCommState)"), errno);
    if ((request->speed != B0 && cfgetispeed(&applied) != request->speed) ||
        applied.c_cc[VTIME] != kReadBoundDeciseconds || applied.c_cc[VMIN] != 0 ||
        (applied.c_lflag & (ICANON | ECHO)) != 0)
        return recordDllError(QStringLiteral("CommOpen (SetCommState)"), EINVAL);
    ioctl(entry.handle, TIOCGICOUNT, &entry.seenCounts); // counts before now are not ours
    return 0;
}

int32_t readPort(int16_t port, QString& text, int32_t size)
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
    if (!validPort(port)) {
        record(kBadPortNumber, QStringLiteral("CommRead"),
               QStringLiteral("Subscript out of range"));
        return -1;
    }
    CommPort& entry = g_ports[static_cast<size_t>(port)];
    int waiting = 0;
    if (ioctl(entry.handle, FIONREAD, &waiting) != 0) {
        const int number = errno;
        recordDllError(QStringLiteral("CommRead (ClearCommError)"), number);
        if (deviceGone(number))
            closeEntry(entry);
        return -1;
    }
    takeErrorFlags(entry); // asking for the status clears the flags; they are not looked at
    int32_t count = ReadCount(waiting, size);
    if (count == 0)
        return 0;

    char buffer[kBufferSize];
    QByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    for (;;) {
        ssize_t got = 0;
        do {
            got = g_read(entry.handle, buffer, static_cast<size_t>(count));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int number = errno;
            recordCommError(QStringLiteral("CommRead (ReadFile)"), port, number);
            if (deviceGone(number))
                closeEntry(entry);
            return -1;
        }
        if (got == 0) {
            // End of file although bytes were waiting: the device is gone.
            recordCommError(QStringLiteral("CommRead (ReadFile)"), port, EIO);
            closeEntry(entry);
            return -1;
        }
        bytes.append(buffer, static_cast<qsizetype>(got));
        // One buffer held all that waited: the one read the port's rate was chosen for.
        if (bytes.size() < kBufferSize || bytes.size() >= kDrainBytes ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        waiting = 0;
        if (ioctl(entry.handle, FIONREAD, &waiting) != 0)
            break; // the next call finds out what went wrong
        if (waiting == 0) {
            pollfd ready{entry.handle, POLLIN, 0};
            if (::poll(&ready, 1, kRefillWaitMs) <= 0 || (ready.revents & POLLIN) == 0 ||
                ioctl(entry.handle, FIONREAD, &waiting) != 0 || waiting == 0)
                break;
        }
        count =
            std::min(ReadCount(waiting, size), kDrainBytes - static_cast<int32_t>(bytes.size()));
    }
    text = QString::fromLatin1(bytes);
    return static_cast<int32_t>(bytes.size());
}

} // namespace

int32_t CommOpen(int16_t port, const QString& name, const QString& settings)
{
    try {
        return openPort(port, name, settings);
    } catch (const std::bad_alloc&) {
        record(kOutOfMemory, QStringLiteral("CommOpen"), QStringLiteral("Out of memory"));
        return kOutOfMemory;
    } catch (const std::exception& e) {
        record(kInternalError, QStringLiteral("CommOpen"), QString::fromLocal8Bit(e.what()));
        return kInternalError;
    }
}

int32_t CommRead(int16_t port, QString& text, int32_t size)
{
    text.clear();
    try {
        return readPort(port, text, size);
    } catch (const std::bad_alloc&) {
        record(kOutOfMemory, QStringLiteral("CommRead"), QStringLiteral("Out of memory"));
    } catch (const std::exception& e) {
        record(kInternalError, QStringLiteral("CommRead"), QString::fromLocal8Bit(e.what()));
    }
    text.clear();
    return -1;
}

int32_t CommGetError(QString& text)
{
    text = QStringLiteral("Error (") + ulvane::IntegerText(g_error.number) + QStringLiteral("): ") +
           g_error.source + QStringLiteral(" - ") + g_error.message;
    return g_error.number;
}

void CommClose(int16_t port)
{
    if (validPort(port))
        closeEntry(g_ports[static_cast<size_t>(port)]);
}

bool CommIsOpen(int16_t port)
{
    return validPort(port) && g_ports[static_cast<size_t>(port)].isOpen;
}

void CommReset()
{
    for (int16_t port = 1; port <= 4; ++port)
        CommClose(port);
    g_error = LastError{};
    g_read = &::read;
}

int32_t CommBytesWaiting(int16_t port)
{
    int waiting = 0;
    if (!CommIsOpen(port) ||
        ioctl(g_ports[static_cast<size_t>(port)].handle, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

QString SystemMessageText(const char* text)
{
    const QString message = QString::fromLocal8Bit(text ? text : "");
    qsizetype begin = 0;
    qsizetype end = message.size();
    while (begin < end && message.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && message.at(end - 1) == QLatin1Char(' '))
        --end;
    return message.mid(begin, end - begin);
}

int32_t ReadCount(int32_t waiting, int32_t size)
{
    if (waiting <= 0)
        return 0;
    return std::min(std::max(waiting, size), kBufferSize);
}

void SetReadFunction(ReadFunction read)
{
    g_read = read ? read : &::read;
}

} // namespace modCOMM
