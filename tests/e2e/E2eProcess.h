#pragma once
// Starting the real executables for end-to-end tests: each runs as its own process, from the
// build's bin/ folder, and is stopped when the test ends.

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace e2e {

inline QString binary(const QString& name)
{
    return QDir(qEnvironmentVariable("ULVANE_BIN_DIR")).filePath(name);
}

/// A process that is killed when it goes out of scope.
class Child final
{
public:
    Child() : m_process(std::make_unique<QProcess>())
    {
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    QProcess& process() { return *m_process; }

    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        m_process->setProcessEnvironment(env);
        m_process->start(program, args);
        return m_process->waitForStarted(10000);
    }
    /// Waits until a line of standard output contains `marker`; returns that line.
    QString waitForLine(const QString& marker, int timeoutMs = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            while (m_process->canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_process->readLine()).trimmed();
                if (line.contains(marker))
                    return line;
            }
            if (m_process->state() != QProcess::Running)
                return {};
            m_process->waitForReadyRead(100);
        }
        return {};
    }
    void stop()
    {
        if (m_process->state() == QProcess::NotRunning)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }

private:
    std::unique_ptr<QProcess> m_process;
};

} // namespace e2e
