#pragma once
// A real gpsd as a child process of a test: the gpsd executable in the foreground on a free
// loopback port, its control socket in a folder of its own, reading the devices it is given
// (pseudo-terminals the test or gps-sim feeds). Never the machine's own gpsd service.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class GpsdProcess final
{
public:
    GpsdProcess();
    ~GpsdProcess();
    GpsdProcess(const GpsdProcess&) = delete;
    GpsdProcess& operator=(const GpsdProcess&) = delete;

    /// The gpsd executable (/usr/sbin/gpsd on Debian), empty when gpsd is not installed.
    static QString binary();

    /// Starts gpsd on `devices` at `port` (0: a free one, or the port of the last start, so a
    /// restart is found where it was) and waits until it answers. False with a warning that
    /// holds what it printed.
    bool start(const QStringList& devices, quint16 port = 0, int timeoutMs = 10000);
    /// SIGTERM, then SIGKILL when it does not end within 5 s.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 port() const { return m_port; }
    /// "gpsd://127.0.0.1:PORT", plus the device when given.
    QString mapping(const QString& device = {}) const;

private:
    QProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
};

/// In a test function: gpsd must be installed. The test packages of scripts/common.sh (which
/// CI and scripts/test.sh install) include it, so a missing gpsd fails the test, saying what
/// to install, rather than letting it pass unrun.
#define REQUIRE_GPSD()                                                                             \
    do {                                                                                           \
        if (GpsdProcess::binary().isEmpty())                                                       \
            QFAIL("gpsd is not installed: apt-get install gpsd (scripts/test.sh installs it)");    \
    } while (false)
