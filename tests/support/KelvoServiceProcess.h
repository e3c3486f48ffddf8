#pragma once
// The real kelvo-service as a child process of a test: started from the build's bin/ folder
// (ULVANE_BIN_DIR), its address read from the "kelvo-service listening on URL" line it prints
// once it accepts connections, and killed when the test lets go of it.

#include <QProcess>
#include <QString>
#include <QStringList>

class KelvoServiceProcess final
{
public:
    KelvoServiceProcess();
    ~KelvoServiceProcess();
    KelvoServiceProcess(const KelvoServiceProcess&) = delete;
    KelvoServiceProcess& operator=(const KelvoServiceProcess&) = delete;

    /// The executable's path.
    static QString binary();

    /// Starts kelvo-service with `args` (a --listen with port 0 picks a free port) and waits up
    /// to `timeoutMs` for its "listening on" line. False, with a warning that holds what it
    /// printed, when the line does not come.
    bool start(const QStringList& args, int timeoutMs = 20000);
    /// "http://127.0.0.1:PORT", once started.
    QString origin() const { return m_origin; }
    quint16 port() const { return m_port; }
    QProcess& process() { return m_process; }

    /// Sends SIGTERM and waits for the end; the exit code, or -1 when the service did not end
    /// normally within `timeoutMs`.
    int terminate(int timeoutMs = 10000);

private:
    QProcess m_process;
    QString m_origin;
    quint16 m_port = 0;
};
