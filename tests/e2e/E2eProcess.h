#pragma once
// Starting the real executables for end-to-end tests: each runs as its own process, from the
// build's bin/ folder, and is stopped when the test ends.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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

/// The real program on a virtual X display of its own (Xvfb), driven with xdotool, with a
/// settings file of its own under `dir`.
class Desktop final
{
public:
    /// Xvfb and xdotool are installed.
    static bool available() { return !xvfb().isEmpty() && !xdotool().isEmpty(); }

    /// Writes `ini` as the settings file, starts the display and the program, and waits for
    /// the main window. False when any of it fails.
    bool start(const QString& dir, const QByteArray& ini)
    {
        QDir(dir).mkpath(QStringLiteral("config/Ulvane"));
        QFile file(QDir(dir).filePath(QStringLiteral("config/Ulvane/Ulvane.ini")));
        if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
            return false;
        file.close();
        if (!m_display.start(
                xvfb(), {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}) ||
            !m_display.process().waitForReadyRead(15000))
            return false;
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY",
                     ":" + QString::fromLatin1(m_display.process().readLine()).trimmed());
        m_env.insert("QT_QPA_PLATFORM", "xcb");
        m_env.insert("XDG_CONFIG_HOME", QDir(dir).filePath(QStringLiteral("config")));
        m_env.insert("XDG_RUNTIME_DIR", dir);
        if (!m_program.start(binary("ulvane"), {}, m_env))
            return false;
        m_window =
            xdo({"search", "--sync", "--onlyvisible", "--name", "^Ulvane!$"}).section('\n', 0, 0);
        return !m_window.isEmpty();
    }

    /// Ticks "Enable read from GPS Device": the box sits at 328,304 in the frame, which sits at
    /// 8,0 in the window.
    void clickGps() { xdo({"mousemove", "--window", m_window, "345", "316", "click", "1"}); }

    /// Whether a visible window titled exactly `title` comes up within `timeoutMs`.
    bool waitForWindow(const QString& title, int timeoutMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            if (!xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}).isEmpty())
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    QProcess& program() { return m_program.process(); }

private:
    static QString xvfb() { return QStandardPaths::findExecutable(QStringLiteral("Xvfb")); }
    static QString xdotool() { return QStandardPaths::findExecutable(QStringLiteral("xdotool")); }

    // xdotool on the display, to its end; its standard output, trimmed.
    QString xdo(const QStringList& args) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(xdotool(), args);
        p.waitForFinished(20000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }

    Child m_display;
    Child m_program;
    QProcessEnvironment m_env;
    QString m_window;
};

} // namespace e2e
