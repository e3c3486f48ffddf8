#pragma once
// The real kelvo-service as a child process of a test: started from the build's bin/ folder
// (ULVANE_BIN_DIR), its address read from the "kelvo-service listening on URL" line it prints
// once it accepts connections, and killed when the test lets go of it. Or run to its end, for
// an import or a start that must fail.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class KelvoServiceProcess final
{
public:
    KelvoServiceProcess();
    ~KelvoServiceProcess();
    KelvoServiceProcess(const KelvoServiceProcess&) = delete;
    KelvoServiceProcess& operator=(const KelvoServiceProcess&) = delete;

    /// The executable's path.
    static QString binary();

    /// How a run to the end went.
    struct Ended
    {
        bool started = false;
        bool finished = false; // within the time; killed otherwise
        int exitCode = -1;     // -1 unless it ended normally
        QString out;
        QString err;
    };
    /// Runs `program` (kelvo-service unless given) with `args` until it ends, at most
    /// `timeoutMs`; `inChild` runs in the child before the program (dropping rights, limits).
    static Ended run(const QStringList& args, int timeoutMs = 60000,
                     const std::function<void()>& inChild = {}, const QString& program = {});

    /// Starts kelvo-service with `args` (a --listen with port 0 picks a free port; no drain
    /// before a stop unless `args` name --drain-seconds) and waits up to `timeoutMs` for its
    /// "listening on" line. False, with a warning that holds what it
    /// printed, when the line does not come.
    bool start(const QStringList& args, int timeoutMs = 20000);
    /// "http://127.0.0.1:PORT", once started.
    QString origin() const { return m_origin; }
    quint16 port() const { return m_port; }
    /// The port of --metrics-listen; 0 without it.
    quint16 metricsPort() const { return m_metricsPort; }
    QProcess& process() { return m_process; }

    /// A log line without the time (or the journal's priority) it starts with.
    static QByteArray withoutTime(const QByteArray& line);

    /// Sends SIGTERM and waits for the end; the exit code, or -1 when the service did not end
    /// normally within `timeoutMs`.
    int terminate(int timeoutMs = 10000);

private:
    QProcess m_process;
    QString m_origin;
    quint16 m_port = 0;
    quint16 m_metricsPort = 0;
};
