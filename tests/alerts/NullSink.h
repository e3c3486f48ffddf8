#pragma once
// A private PulseAudio server with one null sink for a test, and a recording of what is played
// to it (parec from the sink's monitor, 16 kHz mono), so that a test can hear whether sound came.
// The server runs in a runtime folder of its own; the user's audio is never touched. A process
// reaches it through PULSE_SERVER (server()), set before it first touches audio.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace fixture {

class NullSink final
{
public:
    static constexpr int Rate = 16000; // samples a second, 16-bit mono

    ~NullSink()
    {
        for (auto* p : {m_recorder.get(), m_server.get()})
            if (p) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(1000);
            }
    }

    /// What is missing to run one; empty when all is there.
    static QString missingPrograms()
    {
        QStringList missing;
        for (const char* name : {"pulseaudio", "pactl", "parec"})
            if (QStandardPaths::findExecutable(QLatin1String(name)).isEmpty())
                missing << QLatin1String(name);
        return missing.join(QStringLiteral(", "));
    }

    bool start()
    {
        if (!m_dir.isValid())
            return false;
        const QString socket = m_dir.filePath(QStringLiteral("native"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"})
            env.insert(QLatin1String(name), m_dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir.filePath(QStringLiteral("state")));
        env.remove(QStringLiteral("PULSE_SERVER"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_server = std::make_unique<QProcess>();
        m_server->setProcessEnvironment(env);
        m_server->setProcessChannelMode(QProcess::MergedChannels);
        // -n: none of the system's configuration, only these modules.
        m_server->start(QStringLiteral("pulseaudio"),
                        {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--disable-shm=yes", "-L", "module-null-sink sink_name=ulvane_test", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
        m_serverAddress = QStringLiteral("unix:") + socket;
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && m_server->state() != QProcess::NotRunning) {
            if (QFileInfo::exists(socket) && probe())
                return true;
            QTest::qWait(50);
        }
        qWarning("pulseaudio did not start: %s", m_server->readAll().constData());
        return false;
    }

    QString server() const { return m_serverAddress; }

    /// Ends the server, as an audio server that goes away would.
    void stopServer()
    {
        if (!m_server)
            return;
        m_server->kill();
        m_server->waitForFinished(3000);
    }

    /// Starts recording what the sink plays and waits for it to run; the recording grows as the
    /// test's loop runs.
    bool record()
    {
        m_recorder = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), m_serverAddress);
        m_recorder->setProcessEnvironment(env);
        QObject::connect(m_recorder.get(), &QProcess::readyReadStandardOutput,
                         [this] { m_audio += m_recorder->readAllStandardOutput(); });
        m_recorder->start(QStringLiteral("parec"),
                          {"-d", "ulvane_test.monitor", "--format=s16le",
                           "--rate=" + QString::number(Rate), "--channels=1", "--latency-msec=20",
                           "--process-time-msec=10"});
        if (!m_recorder->waitForStarted(5000))
            return false;
        // The monitor sends silence as it goes once it runs, which can take a moment or two:
        // from the first bytes on, the recording keeps time with what is played.
        const QDeadlineTimer deadline(10000);
        while (recorded() == 0 && !deadline.hasExpired())
            QTest::qWait(20);
        return recorded() > 0;
    }

    /// The bytes recorded so far.
    qsizetype recorded()
    {
        if (m_recorder)
            m_audio += m_recorder->readAllStandardOutput();
        return m_audio.size();
    }

    /// How many milliseconds between the two byte offsets of the recording are not silent
    /// (10 ms windows whose mean level is above a whisper).
    int loudMs(qsizetype from, qsizetype to) const
    {
        constexpr qsizetype Window = Rate / 100 * 2;
        int loud = 0;
        from -= from % 2;
        for (qsizetype at = from; at + Window <= std::min(to, m_audio.size()); at += Window) {
            qint64 sum = 0;
            for (qsizetype i = at; i < at + Window; i += 2) {
                qint16 sample;
                std::memcpy(&sample, m_audio.constData() + i, 2);
                sum += std::abs(int(sample));
            }
            if (sum / (Window / 2) > 200)
                loud += 10;
        }
        return loud;
    }

private:
    bool probe()
    {
        QProcess pactl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), m_serverAddress);
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {"info"});
        return pactl.waitForFinished(5000) && pactl.exitCode() == 0;
    }

    QTemporaryDir m_dir{QStringLiteral("/tmp/ulvane-pulse-XXXXXX")}; // a socket's path is short
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_recorder;
    QString m_serverAddress;
    QByteArray m_audio;
};

} // namespace fixture
