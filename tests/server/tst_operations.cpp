// kelvo-service run unattended, as an operator runs it: the stop that drops no request (in this
// process with a server thread held, and through a real haproxy to two real instances under a
// load), the signals, the log lines on the real stderr, and descriptors that run out under
// idle connections (a real process under a low RLIMIT_NOFILE).

#include "server/HttpServer.h"
#include "tests/server/HttpProbe.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QByteArray Health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// A blocking loopback TCP connection from `from` (127.0.0.1 unless given), for exact control of
// what is sent when and for reading exactly what comes back.
class Connection final
{
public:
    Connection(quint16 port, const char* from = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open() const { return m_fd >= 0; }

    bool Send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (m_fd >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return m_fd >= 0;
    }

    /// The next whole answer (Content-Length bodies only); status 0 when the connection ended
    /// or nothing came within `timeoutMs`.
    HttpAnswer Next(int timeoutMs = 10000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const qsizetype end = m_data.indexOf("\r\n\r\n");
            if (end >= 0) {
                HttpAnswer answer;
                ParseAnswer(m_data, answer);
                const qsizetype total =
                    end + 4 + answer.headers.value("content-length", "0").toLongLong();
                if (m_data.size() >= total) {
                    answer.body = m_data.mid(end + 4, total - end - 4);
                    m_data.remove(0, total);
                    return answer;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{m_fd, POLLIN, 0};
            if (m_fd < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
                return {};
            char buffer[16384];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            m_data.append(buffer, n);
        }
    }

    /// Whether the server closed the connection (end of stream within `timeoutMs`).
    bool Closed(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        return ::recv(m_fd, &c, 1, MSG_PEEK) <= 0;
    }

private:
    int m_fd = -1;
    QByteArray m_data;
};

kelvo::Reply Plain(std::string text)
{
    kelvo::Reply reply;
    reply.contentType = "text/plain";
    reply.body = std::move(text);
    return reply;
}

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The stderr lines of a process so far, without the empty one after the last newline.
QList<QByteArray> Lines(QProcess& process, QByteArray& kept)
{
    kept += process.readAllStandardError();
    QList<QByteArray> lines = kept.split('\n');
    lines.removeLast();
    return lines;
}

bool WaitForLine(QProcess& process, QByteArray& kept, const QByteArray& part, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!kept.contains(part)) {
        if (timer.elapsed() > timeoutMs)
            return false;
        process.waitForReadyRead(50);
        kept += process.readAllStandardError();
    }
    return true;
}

// The demo sites in a SQLite file of their own.
QStringList DemoService(const QTemporaryDir& dir, const QString& name)
{
    return {"--listen", "127.0.0.1:0", "--db", dir.filePath(name), "--demo", "--threads", "2"};
}

// Many threads, each on a kept-alive connection, asking in turn until told to stop; every
// answer counted, and a connection that breaks counts as a failure and is opened again.
class Load final
{
public:
    Load(quint16 port, int connections) : m_port(port)
    {
        for (int i = 0; i < connections; ++i)
            m_threads.emplace_back([this] { Run(); });
    }
    ~Load() { Stop(); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void Stop()
    {
        m_stop = true;
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
    }
    int Answered() const { return m_answered; }
    int Failed() const { return m_failed; }
    QByteArray FirstFailure() const
    {
        std::lock_guard lock(m_mutex);
        return m_firstFailure;
    }

private:
    void Run()
    {
        const QByteArray requests[] = {
            Health, "GET /KelvoLocationService/location.asmx/FindNear?latitude=34.0365&longitude="
                    "-81.13267&feet=1000&groupid=2 HTTP/1.1\r\nHost: x\r\n\r\n"};
        std::unique_ptr<Connection> c;
        for (int i = 0; !m_stop; ++i) {
            if (!c)
                c = std::make_unique<Connection>(m_port);
            const HttpAnswer answer = c->Send(requests[i % 2]) ? c->Next(10000) : HttpAnswer{};
            if (answer.status == 200) {
                ++m_answered;
                continue;
            }
            ++m_failed;
            {
                std::lock_guard lock(m_mutex);
                if (m_firstFailure.isEmpty())
                    m_firstFailure = "status " + QByteArray::number(answer.status) + ": " +
                                     answer.body.left(200);
            }
            c.reset();
        }
    }

    quint16 m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::atomic<int> m_failed{0};
    mutable std::mutex m_mutex;
    QByteArray m_firstFailure;
    std::vector<std::thread> m_threads;
};

// A real haproxy in front of `backends`, checking /ready as the README shows.
class Haproxy final
{
public:
    bool Start(const QTemporaryDir& dir, const QList<quint16>& backends)
    {
        m_port = FreePort();
        QByteArray config = "global\n  maxconn 2000\n"
                            "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n"
                            "  timeout server 30s\n"
                            "frontend public\n  bind 127.0.0.1:" +
                            QByteArray::number(m_port) +
                            "\n  default_backend kelvo\n"
                            "backend kelvo\n  option httpchk GET /ready\n"
                            "  http-check expect status 200\n"
                            "  default-server inter 200ms fall 2 rise 2\n";
        for (int i = 0; i < backends.size(); ++i)
            config += "  server k" + QByteArray::number(i) +
                      " 127.0.0.1:" + QByteArray::number(backends[i]) + " check\n";
        QFile file(dir.filePath(QStringLiteral("haproxy.cfg")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
            return false;
        file.close();
        m_process.start(QStringLiteral("haproxy"), {"-db", "-f", file.fileName()});
        if (!m_process.waitForStarted(10000)) {
            qWarning("haproxy (Debian package haproxy) did not start: %s",
                     qPrintable(m_process.errorString()));
            return false;
        }
        // Up once it answers through to a backend.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            if (Get(m_port, "/health").status == 200)
                return true;
            QTest::qWait(50);
        }
        qWarning("haproxy did not answer: %s", m_process.readAllStandardError().constData());
        return false;
    }
    ~Haproxy()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 Port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// The child's descriptors limited to `most`, soft and hard, so that raising the soft one does
// not help it.
std::function<void()> LimitDescriptors(rlim_t most)
{
    return [most] {
        const rlimit limit{most, most};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
}

// The longest of `rounds` /health answers from 127.0.0.1 on new connections, in ms; -1 when
// one failed.
qint64 SlowestHealth(quint16 port, int rounds)
{
    qint64 slowest = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        Connection c(port);
        if (!c.Open() || !c.Send(Health) || c.Next(5000).status != 200)
            return -1;
        slowest = std::max(slowest, timer.elapsed());
    }
    return slowest;
}

} // namespace

class tst_Operations final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void stopAnswersWhatWasReceived_data();
    void stopAnswersWhatWasReceived();
    void readyTurnsAtTheSignalAndTheDrainServes();
    void stopSignals_data();
    void stopSignals();
    void logLines_data();
    void logLines();
    void idleConnectionsDoNotShutOthersOut_data();
    void idleConnectionsDoNotShutOthersOut();
    void noFailedRequestThroughHaproxy();

private:
    QTemporaryDir m_dir;
};

void tst_Operations::stopAnswersWhatWasReceived_data()
{
    QTest::addColumn<int>("waiting"); // requests sent at once on the kept-alive connection
    QTest::newRow("one request") << 1;
    QTest::newRow("two requests pipelined") << 2;
}

// The only server thread is held by one request while another connection, kept alive and
// idle, sends its next request(s); the stop comes meanwhile. What was received is answered,
// the last answer with "Connection: close", and then the connection closes.
void tst_Operations::stopAnswersWhatWasReceived()
{
    QFETCH(int, waiting);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    kelvo::ServerConfig config;
    config.port = 0;
    config.threads = 1;
    config.stopGrace = std::chrono::milliseconds(5000);
    kelvo::HttpServer server(config);
    QVERIFY(server.Bind());
    QVERIFY(server.Start([released]() -> kelvo::Result<kelvo::RequestHandler> {
        return kelvo::RequestHandler(
            [released](std::string_view target, const kelvo::RequestClient&) {
                if (target == "/hold")
                    released.wait_for(std::chrono::seconds(10));
                return kelvo::Result<kelvo::Reply>(Plain(std::string(target)));
            });
    }));

    Connection kept(server.Port());
    QVERIFY(kept.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    QCOMPARE(kept.Next().body, QByteArray("/first"));

    Connection holding(server.Port());
    QVERIFY(holding.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    QTest::qWait(200); // the thread is in the handler now
    QByteArray sent;
    for (int i = 0; i < waiting; ++i)
        sent += "GET /after" + QByteArray::number(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    QVERIFY(kept.Send(sent));
    QTest::qWait(100); // in the service's socket, unread
    server.Stop();
    release.set_value();

    QCOMPARE(holding.Next().status, 200);
    for (int i = 0; i < waiting; ++i) {
        const HttpAnswer answer = kept.Next();
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, "/after" + QByteArray::number(i));
        QCOMPARE(answer.headers.value("connection") == "close", i == waiting - 1);
    }
    QVERIFY(kept.Closed(5000));
    server.Wait();
}

// /ready turns 503 the moment SIGTERM comes; /health, new connections and the service's
// answers go on through the drain; then it stops, exit 0.
void tst_Operations::readyTurnsAtTheSignalAndTheDrainServes()
{
    KelvoServiceProcess service;
    QVERIFY(
        service.start(DemoService(m_dir, "drain.sqlite") + QStringList{"--drain-seconds", "2"}));
    QCOMPARE(Get(service.port(), "/ready").status, 200);
    Connection kept(service.port());
    QVERIFY(kept.Send(Health));
    QCOMPARE(kept.Next().status, 200);

    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(service.process().processId()), SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(Get(service.port(), "/ready").status, 503, 1000);
    const qint64 turned = timer.elapsed();
    const HttpAnswer ready = Get(service.port(), "/ready");
    QCOMPARE(ready.body, QByteArray("not ready: stopping\n"));
    QCOMPARE(ready.headers.value("cache-control"), QByteArray("no-store"));
    int during = 0;
    while (timer.elapsed() < 1500) {
        QCOMPARE(Get(service.port(), "/health").status, 200);
        QVERIFY(kept.Send(Health));
        const HttpAnswer again = kept.Next();
        QCOMPARE(again.status, 200);
        QVERIFY(again.headers.value("connection") != "close");
        ++during;
    }
    QVERIFY(service.process().waitForFinished(10000));
    QCOMPARE(service.process().exitCode(), 0);
    QVERIFY2(timer.elapsed() >= 2000, qPrintable(QString::number(timer.elapsed())));
    qInfo("/ready 503 after %lld ms; %d rounds answered during the drain", turned, during);
}

void tst_Operations::stopSignals_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second"); // 0: none
    QTest::addColumn<QByteArray>("told");
    QTest::newRow("SIGHUP drains and stops as SIGTERM does")
        << int(SIGHUP) << 0 << QByteArray("SIGHUP: draining for 1 s");
    QTest::newRow("SIGINT drains too")
        << int(SIGINT) << 0 << QByteArray("SIGINT: draining for 1 s");
    QTest::newRow("a second SIGTERM in the drain stops at once")
        << int(SIGTERM) << int(SIGTERM) << QByteArray("SIGTERM again: stopping at once");
    QTest::newRow("SIGINT in the drain stops at once")
        << int(SIGTERM) << int(SIGINT) << QByteArray("SIGINT again: stopping at once");
}

void tst_Operations::stopSignals()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QByteArray, told);
    KelvoServiceProcess service;
    // A drain that outlasts the test unless the second signal cuts it.
    const QString drain = second ? QStringLiteral("60") : QStringLiteral("1");
    QVERIFY(service.start(DemoService(m_dir, "signals.sqlite") +
                          QStringList{"--drain-seconds", drain}));
    const pid_t pid = static_cast<pid_t>(service.process().processId());
    QByteArray log;
    QElapsedTimer timer;
    timer.start();
    ::kill(pid, first);
    QVERIFY(WaitForLine(service.process(), log, "draining for", 5000));
    QCOMPARE(Get(service.port(), "/ready").status, 503);
    QCOMPARE(Get(service.port(), "/health").status, 200);
    if (second)
        ::kill(pid, second);
    QVERIFY(service.process().waitForFinished(second ? 3000 : 10000));
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    if (!second)
        QVERIFY(timer.elapsed() >= 1000);
    log += service.process().readAllStandardError();
    QVERIFY2(log.contains(told), log.constData());
}

void tst_Operations::logLines_data()
{
    QTest::addColumn<bool>("journal");
    QTest::newRow("a terminal or a file: times") << false;
    QTest::newRow("journald: priorities") << true;
}

// On the real stderr: every line starts with its time (or, under journald, a priority); the
// start, the list, the access log with the client, the return code and the time taken, the
// signal and the drain are told.
void tst_Operations::logLines()
{
    QFETCH(bool, journal);
    KelvoServiceProcess service;
    if (journal)
        // As systemd does: JOURNAL_STREAM names the device and inode of stderr.
        service.process().setChildProcessModifier([] {
            struct stat st
            {
            };
            if (::fstat(STDERR_FILENO, &st) == 0)
                ::setenv("JOURNAL_STREAM",
                         (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        });
    QVERIFY(service.start(DemoService(m_dir, "logs.sqlite") +
                          QStringList{"--access-log", "--trusted-proxy", "127.0.0.1"}));
    QCOMPARE(SendRaw(service.port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: "
                                     "203.0.113.9\r\nConnection: close\r\n\r\n")
                 .status,
             200);
    QCOMPARE(Get(service.port(), "/KelvoLocationService/location.asmx/FindNear?latitude=1&"
                                 "longitude=2&feet=10&groupid=2&userid=1&password=secret")
                 .status,
             200);
    QCOMPARE(service.terminate(), 0);

    QByteArray kept;
    const QList<QByteArray> lines = Lines(service.process(), kept);
    QVERIFY(lines.size() >= 6);
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z kelvo-service"));
    static const QRegularExpression priority(QStringLiteral("^<[346]>kelvo-service"));
    for (const QByteArray& line : lines)
        QVERIFY2((journal ? priority : stamp).match(QString::fromUtf8(line)).hasMatch(),
                 line.constData());
    const QByteArray all = kept;
    for (const QByteArray& part :
         {QByteArray("kelvo-service: site list loaded, 15 sites"),
          QByteArray(" started on http://127.0.0.1:"),
          QByteArray("database " + QFile::encodeName(m_dir.filePath("logs.sqlite"))),
          QByteArray("kelvo-service: access 203.0.113.9 GET /health 200 returncode=none "),
          QByteArray("kelvo-service: access 127.0.0.1 GET "
                     "/KelvoLocationService/location.asmx/FindNear?latitude=1&longitude=2&feet=10&"
                     "groupid=2&userid=1&password=*** 200 returncode=2 "),
          QByteArray("kelvo-service: SIGTERM: stopping"), QByteArray("kelvo-service: stopped")})
        QVERIFY2(all.contains(part), (part + " not in:\n" + all).constData());
    static const QRegularExpression took(QStringLiteral("returncode=\\w+ \\d+\\.\\d{3} ms$"));
    for (const QByteArray& line : lines)
        if (line.contains(" access "))
            QVERIFY2(took.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    QVERIFY(!all.contains("secret"));
    if (journal)
        QVERIFY(all.startsWith("<6>"));
}

void tst_Operations::idleConnectionsDoNotShutOthersOut_data()
{
    QTest::addColumn<int>("addresses"); // each holding more idle connections than the cap
    QTest::addColumn<QByteArray>("told");
    // 250 wanted, 64 held of 200 descriptors: the cap alone keeps room.
    QTest::newRow("one address past the cap") << 1 << QByteArray("the most one address may");
    // 4 x 64 > 200: the table fills, idle connections give way.
    QTest::newRow("many addresses fill the table")
        << 4 << QByteArray("every file descriptor is in use");
}

// A low descriptor limit on the real process (soft and hard: raising it is no way out), idle
// connections held from other addresses, and 127.0.0.1's /health still answered quickly.
void tst_Operations::idleConnectionsDoNotShutOthersOut()
{
    QFETCH(int, addresses);
    QFETCH(QByteArray, told);
    KelvoServiceProcess service;
    service.process().setChildProcessModifier(LimitDescriptors(200));
    QVERIFY(service.start(
        DemoService(m_dir, "fds.sqlite") +
        QStringList{"--max-connections-per-address", "64", "--metrics-listen", "127.0.0.1:0"}));
    QVERIFY(SlowestHealth(service.port(), 1) >= 0);

    std::vector<std::unique_ptr<Connection>> idle;
    for (int a = 0; a < addresses; ++a) {
        const QByteArray from = "127.0.0." + QByteArray::number(a + 2);
        for (int i = 0; i < 250; ++i)
            idle.push_back(std::make_unique<Connection>(service.port(), from.constData()));
    }
    QTest::qWait(300); // accepted, or refused
    const qint64 slowest = SlowestHealth(service.port(), 20);
    qInfo("%zu idle connections held; slowest /health %lld ms", idle.size(), slowest);
    QVERIFY2(slowest >= 0 && slowest < 1000, qPrintable(QString::number(slowest)));

    const QByteArray series = addresses == 1
                                  ? "kelvo_connections_refused_total{reason=\"address_limit\"} "
                                  : "kelvo_connections_refused_total{reason=\"descriptors\"} ";
    const QByteArray metrics = Get(service.metricsPort(), "/metrics").body;
    const qsizetype at = metrics.indexOf(series);
    QVERIFY2(at >= 0, metrics.constData());
    const int refused = metrics.mid(at + series.size()).split('\n').first().toInt();
    if (addresses == 1)
        QVERIFY(refused >= 250 - 64);
    QCOMPARE(service.terminate(), 0);
    const QByteArray log = service.process().readAllStandardError();
    QCOMPARE(log.count(told), 1); // once, not per connection
}

// Two instances behind a real haproxy that checks /ready; one gets SIGTERM (with the default
// drain) in the middle of a load on kept-alive connections: every request is answered.
void tst_Operations::noFailedRequestThroughHaproxy()
{
    KelvoServiceProcess a;
    KelvoServiceProcess b;
    const QStringList drain{"--drain-seconds", "5"};
    QVERIFY(a.start(DemoService(m_dir, "a.sqlite") + drain));
    QVERIFY(b.start(DemoService(m_dir, "b.sqlite") + drain));
    Haproxy proxy;
    QVERIFY2(proxy.Start(m_dir, {a.port(), b.port()}), "haproxy (Debian package haproxy)");
    QTest::qWait(600); // both seen up

    Load load(proxy.Port(), 8);
    QTest::qWait(1000);
    const int before = load.Answered();
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(a.process().processId()), SIGTERM);
    QVERIFY(a.process().waitForFinished(20000));
    const qint64 stopped = timer.elapsed();
    QTest::qWait(1000);
    load.Stop();

    QCOMPARE(a.process().exitCode(), 0);
    qInfo("%d answered (%d before the SIGTERM), %d failed; the stopped instance ended after "
          "%lld ms",
          load.Answered(), before, load.Failed(), stopped);
    QVERIFY2(load.Failed() == 0, load.FirstFailure().constData());
    QVERIFY(load.Answered() > before + 100);
    QVERIFY(stopped >= 5000);
    QCOMPARE(b.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_Operations)
#include "tst_operations.moc"
