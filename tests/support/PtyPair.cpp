/*
 * Holds the master end of a pseudo-terminal and, on request, a symlink to its slave path. open()
 * prepares a raw pair in local variables and swaps it into the members only when complete, so a
 * failure before that leaves the old pair working. closeMaster() removes the link from disk but
 * remembers its path, which lets the next open() put it back; unlink() forgets the path too.
 */
#include "tests/support/PtyPair.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

PtyPair::~PtyPair()
{
    closeMaster();
    unlink();
}

// Reads errno, so nothing that may change it can run between the failed call and this one.
bool PtyPair::fail(const QString& what)
{
    m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool PtyPair::open()
{
    // The old pair closes only once the new one is open, so the kernel cannot hand its number
    // straight back to us while a reader still follows the old symlink.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return fail(QStringLiteral("posix_openpt"));
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        // close() may overwrite errno, so it is kept for fail(); the error paths below do the
        // same.
        const int saved = errno;
        ::close(master);
        errno = saved;
        return fail(QStringLiteral("grantpt/unlockpt"));
    }
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0) {
        const int saved = errno;
        ::close(master);
        errno = saved;
        return fail(QStringLiteral("ptsname_r"));
    }
    termios raw{};
    if (tcgetattr(master, &raw) != 0) {
        const int saved = errno;
        ::close(master);
        errno = saved;
        return fail(QStringLiteral("tcgetattr"));
    }
    cfmakeraw(&raw);
    if (tcsetattr(master, TCSANOW, &raw) != 0) {
        const int saved = errno;
        ::close(master);
        errno = saved;
        return fail(QStringLiteral("tcsetattr"));
    }
    // Must come before the assignments, since it closes m_master and clears m_slavePath.
    closeMaster();
    m_master = master;
    m_slavePath = QString::fromLocal8Bit(name);
    m_error.clear();
    // If linking fails, open() returns false although the new pair is already held.
    if (!m_linkPath.isEmpty())
        return linkAt(m_linkPath);
    return true;
}

bool PtyPair::linkAt(const QString& path)
{
    if (m_slavePath.isEmpty()) {
        m_error = QStringLiteral("no pair open");
        return false;
    }
    const QByteArray link = QFile::encodeName(path);
    // The link is made under a temporary name and renamed, which replaces an old link in one step.
    // symlink() refuses an existing name, so a leftover ".new" is removed first.
    const QByteArray temp = link + ".new";
    ::unlink(temp.constData());
    if (::symlink(QFile::encodeName(m_slavePath).constData(), temp.constData()) != 0)
        return fail(QStringLiteral("symlink"));
    if (::rename(temp.constData(), link.constData()) != 0) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return fail(QStringLiteral("rename"));
    }
    m_linkPath = path;
    return true;
}

bool PtyPair::write(const QByteArray& bytes, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (m_master < 0) {
            m_error = QStringLiteral("no pair open");
            return false;
        }
        const ssize_t n =
            ::write(m_master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(QStringLiteral("write"));
        // The deadline counts only when no byte could be written, so a time-out of 0 still sends
        // what fits. A negative time-out gives -1 here and waits without limit.
        const qint64 left = deadline.remainingTime();
        if (left == 0) {
            m_error = QStringLiteral("write: no room before the time-out");
            return false;
        }
        pollfd p{m_master, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<qint64>(left, 100)));
    }
    return true;
}

QByteArray PtyPair::readAvailable(int timeoutMs)
{
    QByteArray out;
    if (m_master < 0)
        return out;
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return out;
    char buffer[4096];
    // Drains the queue until read() reports nothing more or an error. This relies on the
    // O_NONBLOCK set in open(); a blocking master would hang here.
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

void PtyPair::closeMaster()
{
    // Like a USB device node, the link goes with the device: a freed /dev/pts number may soon
    // belong to another test's pair, and a stale link would lead the reader there.
    if (!m_linkPath.isEmpty())
        ::unlink(QFile::encodeName(m_linkPath).constData());
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    m_slavePath.clear();
}

bool PtyPair::reopen()
{
    return open();
}

void PtyPair::unlink()
{
    if (!m_linkPath.isEmpty())
        ::unlink(QFile::encodeName(m_linkPath).constData());
    m_linkPath.clear();
}
