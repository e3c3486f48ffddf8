#pragma once
// A pseudo-terminal pair for tests: the test holds the master end and plays the device; the
// code under test opens the slave path (or a symlink to it) as its serial port. Closing the
// master is what unplugging a USB receiver looks like to the reader; reopen() plugs a new
// one in on the same symlink path.

#include <QByteArray>
#include <QString>

class PtyPair final
{
public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    /// Opens a new pair (closing the one held); the line is raw, so nothing is translated or
    /// echoed before the code under test configures it. False with errorString() on failure.
    bool open();
    bool isOpen() const { return m_master >= 0; }
    /// "/dev/pts/N" of the pair held; empty when none.
    QString slavePath() const { return m_slavePath; }
    /// Makes `path` a symlink to the slave, replacing an old symlink there.
    bool linkAt(const QString& path);
    /// The symlink path given to linkAt(), empty when none.
    QString linkPath() const { return m_linkPath; }

    /// Writes every byte to the master, waiting up to `timeoutMs` for room; false when the
    /// bytes did not all go (nobody reads and the queue is full, or the pair is closed).
    bool write(const QByteArray& bytes, int timeoutMs = 2000);
    /// What the slave side wrote, waiting up to `timeoutMs` for the first byte.
    QByteArray readAvailable(int timeoutMs = 0);

    /// Closes the master: the slave's holder sees the device go away (EIO), and the symlink
    /// (if any) goes with it, as a USB device node does.
    void closeMaster();
    /// Closes the pair held and opens a new one, moving the symlink (if any) to it.
    bool reopen();
    /// Removes the symlink made by linkAt().
    void unlink();

    int masterFd() const { return m_master; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& what);

    int m_master = -1;
    QString m_slavePath;
    QString m_linkPath;
    QString m_error;
};
