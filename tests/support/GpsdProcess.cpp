/*
 * Runs gpsd as a child process and reports it ready only after talking to it. start picks a port,
 * launches the program, then connects again and again until a client is greeted, the process ends
 * or the time is up. The port is kept across stop, so a later start without one comes back at the
 * same address.
 */
#include "tests/support/GpsdProcess.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

GpsdProcess::GpsdProcess()
{
    // Puts stderr into the same stream, so the warning in start can show everything gpsd printed.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

GpsdProcess::~GpsdProcess()
{
    stop();
}

QString GpsdProcess::binary()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("gpsd"));
    if (!found.isEmpty())
        return found;
    const QString debian = QStringLiteral("/usr/sbin/gpsd"); // sbin is not on every PATH
    return QFileInfo(debian).isExecutable() ? debian : QString();
}

QString GpsdProcess::mapping(const QString& device) const
{
    return QStringLiteral("gpsd://127.0.0.1:%1").arg(m_port) + device;
}

bool GpsdProcess::start(const QStringList& devices, quint16 port, int timeoutMs)
{
    // A QProcess cannot be started while it is running, so a second start is a restart.
    stop();
    if (port != 0)
        m_port = port;
    else if (m_port == 0)
        m_port = ScriptedHttpServer::closedPort();
    // -N foreground, -n poll the devices without waiting for a client, -b never write to them
    // (no probes on the pseudo-terminal), -S the port, -F a control socket of its own.
    QStringList args{QStringLiteral("-N"),
                     QStringLiteral("-n"),
                     QStringLiteral("-b"),
                     QStringLiteral("-S"),
                     QString::number(m_port),
                     QStringLiteral("-F"),
                     m_dir.filePath(QStringLiteral("control.sock"))};
    m_process.start(binary(), args + devices);
    if (!m_process.waitForStarted(5000)) {
        qWarning("gpsd did not start: %s", qPrintable(m_process.errorString()));
        return false;
    }
    // Ready once it greets a client with its VERSION report.
    const QDeadlineTimer deadline(timeoutMs);
    // Gives up early when gpsd exits, for instance on a bad argument, instead of using up the
    // whole time.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (probe.waitForConnected(500)) {
            QByteArray seen;
            // The greeting may arrive in pieces, so it reads on to the first newline or until a
            // second passes in silence.
            while (!seen.contains('\n') && probe.waitForReadyRead(1000))
                seen += probe.readAll();
            if (seen.contains("\"class\":\"VERSION\""))
                return true;
        }
        QThread::msleep(50);
    }
    // Gives a dying gpsd a moment to deliver its last output. One that still runs is left to stop
    // or the destructor.
    m_process.waitForFinished(100);
    qWarning("gpsd on port %u did not answer; it printed: %s", unsigned(m_port),
             m_process.readAll().constData());
    return false;
}

void GpsdProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
