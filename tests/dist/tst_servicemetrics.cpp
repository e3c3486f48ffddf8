// The real kelvo-service as an operator runs it: /metrics on its own listener scraped during a
// load and checked by Prometheus's own promtool, its counters against the requests sent; and
// the readiness it tells systemd (Type=notify) through a real notification socket.

#include "tests/server/HttpProbe.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The test appends the method's name and query to this path.
const QByteArray Method = "/KelvoLocationService/location.asmx/";

// "name{labels}" -> value, as the text format lists them.
using Samples = QMap<QString, double>;

// Blank lines and the # HELP and # TYPE comments are skipped. The key keeps its labels exactly as
// served, so "kelvo_sites 12" becomes the key "kelvo_sites" with the value 12.
Samples ParseSamples(const QByteArray& text)
{
    Samples samples;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // The last blank is the separator because a label's value may itself contain blanks. This
        // expects lines without the optional timestamp after the value.
        const qsizetype blank = line.lastIndexOf(u' ');
        samples.insert(line.left(blank), line.mid(blank + 1).toDouble());
    }
    return samples;
}

// Builds the key under which ParseSamples() files a request counter. The lookup compares whole
// strings, so the order of the labels and the quotes must be the same as in the scrape.
QString Requests(const char* method, const char* status, const char* returnCode)
{
    return QStringLiteral("kelvo_requests_total{method=\"%1\",status=\"%2\",returncode=\"%3\"}")
        .arg(QLatin1String(method), QLatin1String(status), QLatin1String(returnCode));
}

QString Requests(const char* method, int status, const char* returnCode)
{
    // The temporary byte array lives until the call has returned, so the pointer into it stays
    // valid for as long as it is needed.
    return Requests(method, QByteArray::number(status).constData(), returnCode);
}

// promtool's verdict on a scrape: empty when it passes, else what it said.
QString PromtoolProblems(const QByteArray& scrape)
{
    QProcess promtool;
    promtool.start(QStringLiteral("promtool"),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!promtool.waitForStarted(10000))
        return QStringLiteral("promtool (Debian package prometheus) did not start: ") +
               promtool.errorString();
    promtool.write(scrape);
    // promtool reads its input to the end; without this it would go on waiting for more and the
    // wait below would run out.
    promtool.closeWriteChannel();
    if (!promtool.waitForFinished(30000))
        return QStringLiteral("promtool did not finish");
    const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
    // Any output counts as a problem, even with exit code 0, so a mere remark about a metric's
    // name or help text fails the test as well.
    if (promtool.exitStatus() != QProcess::NormalExit || promtool.exitCode() != 0 ||
        !said.trimmed().isEmpty())
        return QString::fromUtf8(said);
    return {};
}

// A datagram socket where the service sends its notifications, as systemd's would.
class NotifySocket final
{
public:
    // Binds at once, and the socket file appears at `path`. A failure is only remembered, so the
    // caller must ask bound() before relying on the socket.
    explicit NotifySocket(const QString& path) : m_path(path)
    {
        // Close-on-exec keeps the descriptor out of the service, which this same process starts
        // later.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        // The address starts zeroed and its last byte is never written, so the path stays
        // terminated.
        std::memcpy(address.sun_path, bytes.constData(),
                    std::min<std::size_t>(bytes.size(), sizeof address.sun_path - 1));
        m_bound = m_fd >= 0 &&
                  ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return m_bound; }

    /// The next notification; empty when none comes within `timeoutMs`.
    QByteArray next(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        // Anything but 1 means nothing to read: 0 is the time running out, -1 an error. A timeout
        // of 0 only looks and does not wait.
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        char buffer[4096];
        // On a datagram socket one call takes exactly one message, so two notifications never run
        // together.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// The metric names the expressions of a Prometheus rules file use: no function, keyword,
// label, label value or range.
QSet<QString> MetricsUsedBy(const QByteArray& rules)
{
    // Works in two passes: first the text of each expression is collected, then whatever is not a
    // metric name is taken out of it. For sum by (job)
    // (rate(kelvo_requests_total{status="500"}[5m])) > 1 only kelvo_requests_total is left.
    QStringList expressions;
    const QList<QByteArray> lines = rules.split('\n');
    // The first group is the indentation, against which the lines of a block are measured; the
    // second is the expression itself or the mark that opens a block.
    static const QRegularExpression exprLine(QStringLiteral("^(\\s*)expr:\\s*(.*)$"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto m = exprLine.match(QString::fromUtf8(lines[i]));
        if (!m.hasMatch())
            continue;
        QString text = m.captured(2);
        if (text == u">" || text == u"|") { // a block: the lines indented further
            text.clear();
            // With "expr: |" indented by 8, lines indented by 10 are joined, and a "for:" back at
            // 8 ends the block, as does a line that starts with a dash. Advancing i here keeps the
            // outer loop from looking at the same lines again.
            while (i + 1 < lines.size() &&
                   (lines[i + 1].trimmed().isEmpty() ||
                    lines[i + 1].size() - lines[i + 1].trimmed().size() > m.capturedLength(1)) &&
                   !lines[i + 1].trimmed().startsWith('-'))
                text += u' ' + QString::fromUtf8(lines[++i]);
        }
        expressions << text;
    }
    // Label selectors, ranges, strings and the label lists after by, on and the like. Each is
    // replaced by a blank and not by nothing, so that the words on either side do not grow
    // together.
    static const QRegularExpression noise(
        QStringLiteral("\\{[^}]*\\}|\\[[^\\]]*\\]|\"[^\"]*\"|\\b(by|without|on|ignoring|group_left|"
                       "group_right)\\s*\\([^)]*\\)"));
    // The possessive *+ gives no letter back. With a plain * the lookahead would reject "rate("
    // but then accept "rat" as a name.
    static const QRegularExpression name(QStringLiteral("[a-zA-Z_:][a-zA-Z0-9_:]*+(?!\\s*\\()"));
    // Compared in lower case, so NaN, Inf and AND are recognised too.
    static const QSet<QString> keywords = {"and", "or", "unless", "bool", "offset", "inf", "nan"};
    QSet<QString> names;
    for (QString e : expressions) {
        e.replace(noise, QStringLiteral(" "));
        for (auto it = name.globalMatch(e); it.hasNext();) {
            const auto found = it.next();
            // Not the tail of a number (1e3) or of a name the match began inside.
            const qsizetype at = found.capturedStart();
            // In 1e3 the pattern matches "e3"; the digit before it shows that it is no name. The
            // unit in "offset 5m" is dropped in the same way.
            if (at > 0 && (e[at - 1].isLetterOrNumber() || e[at - 1] == u'_' || e[at - 1] == u'.'))
                continue;
            if (!keywords.contains(found.captured().toLower()))
                names.insert(found.captured());
        }
    }
    return names;
}

} // namespace

// Each test that needs a service starts one of its own, lets the system choose its ports, and asks
// for them afterwards. What it expects is read from a scrape turned into Samples, or from the HTTP
// status, exit code or notification. Each service is stopped at the end and must exit with 0, so
// an unclean shutdown fails the test as well.
class TestServiceMetrics : public QObject
{
    Q_OBJECT

private:
    // Holds the databases, the CSV file and the notification socket of all the tests. Except where
    // a test reuses its own database on purpose, each start gets a different name, so no test sees
    // another's data.
    QTemporaryDir m_dir;

    QStringList serviceArgs(const QString& db) const
    {
        // Port 0 lets the system pick a free port, so tests can run side by side. Callers append
        // further options to this list.
        return {QStringLiteral("--db"),
                m_dir.filePath(db),
                QStringLiteral("--demo"),
                QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:0"),
                QStringLiteral("--threads"),
                QStringLiteral("2")};
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Counters match what was sent, a scrape taken in the middle of the load passes promtool,
    // and nothing counted goes back.
    void countsTheRequestsOfALoad()
    {
        // Taken before the service starts, as the lower bound for the time of the import checked
        // further down.
        const qint64 started = QDateTime::currentSecsSinceEpoch();
        KelvoServiceProcess service;
        // The load asks for many guests from one address: no limit on them here.
        QVERIFY(service.start(
            serviceArgs(QStringLiteral("load.sqlite")) +
            QStringList{QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--guest-rate"), QStringLiteral("0"),
                        QStringLiteral("--guest-held"), QStringLiteral("0"),
                        QStringLiteral("--guest-rate-total"), QStringLiteral("0")}));
        QVERIFY(service.metricsPort() != 0);
        const quint16 port = service.port();

        // Each worker sends, in turn: a guest account, a location request without a logon, an
        // unknown method, a health check and a POST.
        std::atomic<bool> stop{false};
        // Shared between the workers and this thread, hence atomic.
        std::atomic<int> rounds{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> workers;
        workers.reserve(4);
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                // `stop` is looked at only between rounds, so a round once begun is finished. That
                // is why, after the join, each kind of request was sent exactly `rounds` times.
                while (!stop) {
                    // Wrong answers are counted and compared after the join: a failing QCOMPARE in
                    // here would only return from the lambda.
                    unexpected += Get(port, Method + "GetGuestAccount").status != 200;
                    // Refused for lack of a logon, yet still HTTP 200: the refusal is in the
                    // return code, counted below as "2". The unknown method is likewise 200 with
                    // return code "3".
                    unexpected +=
                        Get(port, Method + "FindNear?latitude=34.0365&longitude=-81.13267&feet="
                                           "1000&groupid=2")
                            .status != 200;
                    unexpected += Get(port, Method + "NoSuchMethod").status != 200;
                    unexpected += Get(port, "/health").status != 200;
                    unexpected += SendRaw(port, "POST /health HTTP/1.1\r\nHost: x\r\n"
                                                "Content-Length: 0\r\nConnection: close\r\n\r\n")
                                      .status != 405;
                    ++rounds;
                }
            });

        QTRY_VERIFY_WITH_TIMEOUT(rounds >= 8, 20000);
        const HttpAnswer during = Get(service.metricsPort(), "/metrics");
        // Read after the scrape, so the eight further rounds awaited next prove that the load was
        // still running when it was taken.
        const int roundsBefore = rounds;
        QTRY_VERIFY_WITH_TIMEOUT(rounds >= roundsBefore + 8, 20000);
        stop = true;
        for (auto& t : workers)
            t.join();
        QCOMPARE(unexpected.load(), 0);

        QCOMPARE(during.status, 200);
        QVERIFY(during.headers.value("content-type").startsWith("text/plain; version=0.0.4"));
        const QString problems = PromtoolProblems(during.body);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));

        // Three connections left open without a request.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // They raise the open connections to 3 and the connections ever made by 3, but must add
        // nothing to the requests.
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
            QVERIFY(idle.back()->waitForConnected(5000));
        }

        // Final now that the workers have been joined; every count below is derived from it.
        const int n = rounds;
        Samples after;
        // The gauge settles at 3 only when the workers' connections are closed and the idle ones
        // accepted, which may take a moment. `after` keeps the scrape that met the condition, and
        // the checks below read that one.
        QTRY_VERIFY_WITH_TIMEOUT((after = ParseSamples(Get(service.metricsPort(), "/metrics").body))
                                         .value(QStringLiteral("kelvo_open_connections")) == 3,
                                 10000);
        const QString afterProblems = PromtoolProblems(Get(service.metricsPort(), "/metrics").body);
        QVERIFY2(afterProblems.isEmpty(), qPrintable(afterProblems));

        QCOMPARE(after.value(Requests("GetGuestAccount", 200, "0")), n);
        QCOMPARE(after.value(Requests("FindNear", 200, "2")), n);
        QCOMPARE(after.value(Requests("unknown", 200, "3")), n);
        QCOMPARE(after.value(Requests("health", 200, "none")), n);
        QCOMPARE(after.value(Requests("refused", 405, "none")), n);
        // The sum over all series shows that no request was counted under a label not checked
        // above. With 20 rounds it must be 100, so the scrapes themselves are not in it.
        double total = 0;
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            if (it.key().startsWith(QStringLiteral("kelvo_requests_total{")))
                total += it.value();
        QCOMPARE(total, 5.0 * n);
        for (const char* method : {"GetGuestAccount", "FindNear", "unknown", "health", "refused"})
            QCOMPARE(
                after.value(QStringLiteral("kelvo_request_duration_seconds_count{method=\"%1\"}")
                                .arg(QLatin1String(method))),
                n);
        // Buckets are cumulative, so the one without an upper limit must equal the count of health
        // checks.
        QCOMPARE(after.value(QStringLiteral(
                     "kelvo_request_duration_seconds_bucket{method=\"health\",le=\"+Inf\"}")),
                 n);
        // One connection for each of the five requests in a round, and the three idle ones: 103
        // after 20 rounds.
        QCOMPARE(after.value(QStringLiteral("kelvo_connections_total")), 5.0 * n + 3);
        QCOMPARE(after.value(QStringLiteral("kelvo_guest_accounts_issued_total")), n);
        QCOMPARE(after.value(QStringLiteral("kelvo_guest_accounts_refused_total")), 0);
        QCOMPARE(after.value(QStringLiteral("kelvo_guest_accounts_active")), n);
        QCOMPARE(after.value(QStringLiteral("kelvo_database_errors_total")), 0);
        QCOMPARE(after.value(QStringLiteral("kelvo_database_reconnects_total")), 0);

        QFile demo(QString::fromLocal8Bit(qgetenv("ULVANE_SOURCE_DIR")) +
                   QStringLiteral("/resources/demo/demo-sites.csv"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        // Trimming removes the last line end, so the line breaks left are one fewer than the
        // lines: a header and two sites give 2.
        const double demoSites =
            static_cast<double>(demo.readAll().trimmed().count('\n')); // the header aside
        QCOMPARE(after.value(QStringLiteral("kelvo_sites")), demoSites);
        const double imported =
            after.value(QStringLiteral("kelvo_sites_last_import_timestamp_seconds"));
        // One second of margin on both sides, as the bounds are whole seconds.
        QVERIFY2(imported >= static_cast<double>(started - 1) &&
                     imported <= static_cast<double>(QDateTime::currentSecsSinceEpoch() + 1),
                 qPrintable(QString::number(imported, 'f', 0)));

        // Nothing counted during the load went back.
        const Samples before = ParseSamples(during.body);
        // Only keys with "_total" are compared, because a gauge such as the open connections may
        // rightly fall.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.key().contains(QStringLiteral("_total")))
                QVERIFY2(after.value(it.key()) >= it.value(), qPrintable(it.key()));

        // Destroying the sockets closes them. The service learns of it a little later, so the
        // gauge is polled until it is 0.
        idle.clear();
        QTRY_COMPARE_WITH_TIMEOUT(ParseSamples(Get(service.metricsPort(), "/metrics").body)
                                      .value(QStringLiteral("kelvo_open_connections")),
                                  0.0, 10000);
        QCOMPARE(service.terminate(), 0);
    }

    // Every metric the shipped alert rules use is in a real scrape (Prometheus's own "up"
    // aside), and the process and readiness gauges hold what they say.
    void rulesUseWhatTheServiceServes()
    {
        QFile rulesFile(QString::fromLocal8Bit(qgetenv("ULVANE_SOURCE_DIR")) +
                        QStringLiteral("/dist/prometheus/kelvo-service.rules.yml"));
        QVERIFY(rulesFile.open(QIODevice::ReadOnly));
        QSet<QString> used = MetricsUsedBy(rulesFile.readAll());
        // Guards the loop further down, which would pass without checking anything if no name had
        // been found.
        for (const char* expected : {"kelvo_database_up", "process_open_fds", "process_max_fds"})
            QVERIFY2(used.contains(QLatin1String(expected)), expected); // the reading works
        used.remove(QStringLiteral("up"));
        qInfo("the rules use %s", qPrintable(QStringList(used.begin(), used.end()).join(u' ')));

        // Together with `started` this encloses the start; both in seconds with a fraction, like
        // the timestamps they are compared with.
        const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        KelvoServiceProcess service;
        QVERIFY(service.start(
            serviceArgs(QStringLiteral("rules.sqlite")) +
            QStringList{QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0")}));
        const double started = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        QCOMPARE(Get(service.port(), "/health").status, 200);
        // Asked for exactly once, before the scrape, as the counter of ready requests must then be
        // 1.
        QCOMPARE(Get(service.port(), "/ready").status, 200);
        const QByteArray scrape = Get(service.metricsPort(), "/metrics").body;
        const Samples samples = ParseSamples(scrape);
        QSet<QString> served;
        // Cuts off the labels: kelvo_requests_total{method="ready",...} becomes
        // kelvo_requests_total. A key without labels stays whole.
        for (auto it = samples.cbegin(); it != samples.cend(); ++it)
            served.insert(it.key().section(u'{', 0, 0));
        for (const QString& name : used)
            QVERIFY2(served.contains(name),
                     qPrintable(name + QStringLiteral(" not in:\n") + QString::fromUtf8(scrape)));

        QCOMPARE(samples.value(QStringLiteral("kelvo_database_up")), 1.0);
        QCOMPARE(samples.value(Requests("ready", 200, "none")), 1.0);
        const double fds = samples.value(QStringLiteral("process_open_fds"));
        const double maxFds = samples.value(QStringLiteral("process_max_fds"));
        QVERIFY2(fds >= 5 && fds < maxFds, qPrintable(QString::number(fds)));
        QVERIFY(samples.value(QStringLiteral("process_resident_memory_bytes")) > 1e6);
        QVERIFY(samples.value(QStringLiteral("process_cpu_seconds_total")) > 0);
        // The process and its list of sites must both date from between the two clock readings,
        // give or take a second.
        for (const char* moment :
             {"process_start_time_seconds", "kelvo_sites_loaded_timestamp_seconds"}) {
            const double at = samples.value(QLatin1String(moment));
            QVERIFY2(at >= before - 1 && at <= started + 1,
                     qPrintable(QString::fromLatin1(moment) + u' ' + QString::number(at, 'f', 3)));
        }
        QCOMPARE(service.terminate(), 0);
    }

    // The public port never shows the metrics, and without --metrics-listen there are none.
    void metricsStayOffThePublicPort()
    {
        KelvoServiceProcess with;
        QVERIFY(with.start(
            serviceArgs(QStringLiteral("public.sqlite")) +
            QStringList{QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0")}));
        QCOMPARE(Get(with.port(), "/metrics").status, 404);
        // The separation holds the other way too: the metrics port does not answer the service's
        // own methods.
        QCOMPARE(
            Get(with.metricsPort(), "/KelvoLocationService/location.asmx/GetGuestAccount").status,
            404);
        QCOMPARE(with.terminate(), 0);

        KelvoServiceProcess without;
        // The same database again, possible in turn because the first service has ended. Port 0
        // stands for no metrics listener.
        QVERIFY(without.start(serviceArgs(QStringLiteral("public.sqlite"))));
        QCOMPARE(without.metricsPort(), quint16(0));
        QCOMPARE(Get(without.port(), "/metrics").status, 404);
        QCOMPARE(without.terminate(), 0);
    }

    // An import by another process shows at the next scrape: the new count and its time.
    void followsAnImportByAnotherProcess()
    {
        KelvoServiceProcess service;
        QVERIFY(service.start(
            serviceArgs(QStringLiteral("import.sqlite")) +
            QStringList{QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0")}));
        const Samples before = ParseSamples(Get(service.metricsPort(), "/metrics").body);
        const double loadedBefore =
            before.value(QStringLiteral("kelvo_sites_loaded_timestamp_seconds"));
        QVERIFY(loadedBefore > 0);
        // More than the two sites imported below, so that the count of 2 afterwards can only come
        // from the import.
        QVERIFY(before.value(QStringLiteral("kelvo_sites")) > 2);

        const QString csv = m_dir.filePath(QStringLiteral("two.csv"));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("id,groupid,latitude,longitude,title,description,imagename,devkeys\n"
                   "1,2,10,20,Here,About here,,\n"
                   "2,2,10,20.002,Beside,About beside,,\n");
        // Closing writes out what is still buffered; the importing process would otherwise find an
        // incomplete file.
        file.close();
        const qint64 importedAfter = QDateTime::currentSecsSinceEpoch();
        // Runs on the database the service has open, and returns when the import has ended.
        const auto imported = KelvoServiceProcess::run(
            {QStringLiteral("--db"), m_dir.filePath(QStringLiteral("import.sqlite")),
             QStringLiteral("--import"), csv});
        QCOMPARE(imported.exitCode, 0);

        // A single scrape without retries: the first one after the import must already show the
        // new list.
        const Samples after = ParseSamples(Get(service.metricsPort(), "/metrics").body);
        QCOMPARE(after.value(QStringLiteral("kelvo_sites")), 2.0);
        QVERIFY(after.value(QStringLiteral("kelvo_sites_last_import_timestamp_seconds")) >=
                static_cast<double>(importedAfter - 1));
        // This instance's list is the new one from the reload on.
        QVERIFY(after.value(QStringLiteral("kelvo_sites_loaded_timestamp_seconds")) >=
                std::max(loadedBefore, static_cast<double>(importedAfter) - 1.0));
        QCOMPARE(service.terminate(), 0);
    }

    // A metrics address that cannot be listened on stops the start with a clear message.
    void refusesAMetricsAddressInUse()
    {
        KelvoServiceProcess first;
        // Its public port serves as the occupied address, so no fixed port number has to be
        // assumed busy.
        QVERIFY(first.start(serviceArgs(QStringLiteral("busy.sqlite"))));
        const auto second =
            KelvoServiceProcess::run(serviceArgs(QStringLiteral("busy.sqlite")) +
                                     QStringList{QStringLiteral("--metrics-listen"),
                                                 QStringLiteral("127.0.0.1:%1").arg(first.port())});
        QVERIFY(second.finished);
        // Both are required: the exit code 1 and a message that names the option at fault.
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains(QStringLiteral("--metrics-listen")), qPrintable(second.err));
        QCOMPARE(first.terminate(), 0);
    }

    // READY=1 comes once the port accepts connections; STOPPING=1 when SIGTERM arrives.
    void tellsSystemdWhenReadyAndWhenStopping()
    {
        const QString path = m_dir.filePath(QStringLiteral("notify"));
        // Must exist before the service starts, or its first notification would have nowhere to
        // go.
        NotifySocket notify(path);
        QVERIFY(notify.bound());
        KelvoServiceProcess service;
        // A copy of the whole environment, since a QProcess given one passes on only what is in
        // it. It has to be set before start().
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), path);
        service.process().setProcessEnvironment(env);
        QVERIFY(service.start(serviceArgs(QStringLiteral("notify.sqlite"))));
        const QByteArray ready = notify.next(10000);
        // One notification may carry several assignments, one to a line, so the line is looked for
        // among them.
        QVERIFY2(ready.split('\n').contains("READY=1"), ready.constData());
        QCOMPARE(Get(service.port(), "/health").status, 200);
        // No second message may be waiting: otherwise the read after SIGTERM would return that one
        // and not STOPPING=1.
        QVERIFY(notify.next(0).isEmpty());

        // Sends SIGTERM and returns at once, which leaves room to read the notification before
        // waiting for the exit.
        service.process().terminate();
        const QByteArray stopping = notify.next(10000);
        QVERIFY2(stopping.split('\n').contains("STOPPING=1"), stopping.constData());
        QVERIFY(service.process().waitForFinished(10000));
        QCOMPARE(service.process().exitCode(), 0);
    }
};

// Runs with a QCoreApplication, enough for processes and sockets, so no display is needed.
QTEST_GUILESS_MAIN(TestServiceMetrics)
#include "tst_servicemetrics.moc"
