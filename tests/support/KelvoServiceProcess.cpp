/*
 * Runs kelvo-service as a child process in two ways. The static run() waits for a program to end
 * and hands back its exit state and both output streams. The member process stays up instead:
 * start() reads the service's address from the first lines on its standard output, and the origin
 * and ports found there hold until the next start. terminate() asks it to end and reports the exit
 * code, while the destructor kills what still runs.
 */
#include "tests/support/KelvoServiceProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

KelvoServiceProcess::KelvoServiceProcess()
{
    // The address is parsed from standard output, so nothing from stderr may mix into those lines;
    // stderr is kept for the warning of a failed start.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

KelvoServiceProcess::~KelvoServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString KelvoServiceProcess::binary()
{
    return QDir(qEnvironmentVariable("ULVANE_BIN_DIR")).filePath(QStringLiteral("kelvo-service"));
}

KelvoServiceProcess::Ended KelvoServiceProcess::run(const QStringList& args, int timeoutMs,
                                                    const std::function<void()>& inChild,
                                                    const QString& program)
{
    QProcess p;
    if (inChild)
        p.setChildProcessModifier(inChild);
    p.start(program.isEmpty() ? binary() : program, args);
    Ended ended;
    ended.started = p.waitForStarted(10000);
    ended.finished = ended.started && p.waitForFinished(timeoutMs);
    // Output printed before the kill is still collected below.
    if (ended.started && !ended.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    // After a crash `finished` is true but exitCode stays -1, so a program ended by a signal is
    // not taken for one that returned 0.
    if (ended.finished && p.exitStatus() == QProcess::NormalExit)
        ended.exitCode = p.exitCode();
    ended.out = QString::fromUtf8(p.readAllStandardOutput());
    ended.err = QString::fromUtf8(p.readAllStandardError());
    return ended;
}

bool KelvoServiceProcess::start(const QStringList& args, int timeoutMs)
{
    m_origin.clear();
    m_port = 0;
    m_metricsPort = 0;
    // No balancer watches a test's service: a stop need not wait out the drain, unless the
    // test asks for one.
    m_process.start(
        binary(), args.contains(QStringLiteral("--drain-seconds"))
                      ? args
                      : args + QStringList{QStringLiteral("--drain-seconds"), QStringLiteral("0")});
    if (!m_process.waitForStarted(10000)) {
        qWarning("kelvo-service did not start: %s", qPrintable(m_process.errorString()));
        return false;
    }
    // One deadline covers both lines, so a metrics line does not lengthen the wait.
    const QDeadlineTimer deadline(timeoutMs);
    const auto nextLine = [&] {
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        return QString::fromUtf8(m_process.readLine()).trimmed();
    };
    QString line = nextLine();
    // With --metrics-listen, the metrics' address comes first.
    static const QRegularExpression metrics(
        QStringLiteral("^kelvo-service metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics$"));
    if (const auto found = metrics.match(line); found.hasMatch()) {
        m_metricsPort = found.captured(1).toUShort();
        line = nextLine();
    }
    static const QRegularExpression listening(
        QStringLiteral("^kelvo-service listening on (http://127\\.0\\.0\\.1:(\\d+))$"));
    const auto match = listening.match(line);
    if (!match.hasMatch()) {
        qWarning("kelvo-service printed \"%s\" and on stderr: %s", qPrintable(line),
                 m_process.readAllStandardError().constData());
        return false;
    }
    m_origin = match.captured(1);
    m_port = match.captured(2).toUShort();
    return true;
}

QByteArray KelvoServiceProcess::withoutTime(const QByteArray& line)
{
    // The time with its blank takes 25 characters, the priority 3, so the first 32 bytes suffice.
    // Latin-1 makes each byte one character, so the matched length also counts bytes of `line`.
    static const QRegularExpression stamp(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z |<\\d>)"));
    const auto match = stamp.match(QString::fromLatin1(line.left(32)));
    return match.hasMatch() ? line.mid(match.capturedLength()) : line;
}

int KelvoServiceProcess::terminate(int timeoutMs)
{
    m_process.terminate();
    // A service that outlasts the timeout is left running, for the destructor to kill.
    if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}
