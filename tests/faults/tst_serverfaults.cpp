// kelvo-service, the real executable, on a database it cannot write: the file read-only, or
// the disk full in the middle of an import. Each time a clear error and a failing exit
// status, and the sites that were there before still there, in a database that still works.
// The disk full under a running service too: a guest it cannot save is refused, not answered.
// And a SIGTERM while a slow client reads a big answer: the answer still arrives whole; and a
// flood of GetGuestAccount from one client, stopped before it takes every id; and an import in
// another process while the service issues guests: none lost, none refused, and a save that
// waits for another process's lock holds up no other request.
// (Killed in the middle of an import: tst_siteimport.)

#include "tests/server/HttpProbe.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray Header = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
const QByteArray ThreeSites = Header + "1,2,1,1,Alpha,d,,\n2,2,1,2,Beta,d,,\n3,2,1,3,Gamma,d,,\n";
constexpr uid_t Nobody = 65534;

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// "Alpha,Beta,Gamma": the titles in id order, read straight from the file; or the error.
QString Titles(const QString& dbPath)
{
    sqlite3* db = nullptr;
    QString out;
    if (sqlite3_open_v2(QFile::encodeName(dbPath).constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
        out = QStringLiteral("cannot open: ") + QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title FROM sites ORDER BY key", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        out = QStringLiteral("cannot read: ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        QStringList titles;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            titles << QString::fromUtf8(
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        out = titles.join(QLatin1Char(','));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// A site list of `count` rows a little apart, ids from 11 on.
QByteArray ManySites(int count)
{
    QByteArray rows = Header;
    for (int i = 1; i <= count; ++i) {
        const int row = i / 1000; // a grid of 1000 sites a row
        rows += QByteArray::number(i + 10) + ",2," + QByteArray::number(20 + (i % 1000) * 0.01) +
                "," + QByteArray::number(-100 - row * 0.01) +
                ",A title of some length,A description,pic.jpg,Kind\n";
    }
    return rows;
}

QString IntegrityCheck(const QString& dbPath)
{
    sqlite3* db = nullptr;
    QString out = QStringLiteral("cannot open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(dbPath).constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

struct IssuedGuest
{
    int returnCode = -1;
    QByteArray name;
    QByteArray password;
};

// A GetGuestAccount answer, read with the patterns of its one fixed shape; `forwardedFor` as
// an X-Forwarded-For header when not empty.
IssuedGuest IssueGuest(quint16 port, const QByteArray& forwardedFor = {})
{
    const HttpAnswer answer =
        SendRaw(port, "GET /KelvoLocationService/location.asmx/GetGuestAccount HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\nConnection: close\r\n" +
                          (forwardedFor.isEmpty() ? QByteArray()
                                                  : "X-Forwarded-For: " + forwardedFor + "\r\n") +
                          "\r\n");
    static const QRegularExpression shape(
        QStringLiteral(
            "returncode=\"(\\d+)\"(?:.*<id>(guest\\d+)</id><password>([^<]*)</password>)?"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = shape.match(QString::fromUtf8(answer.body));
    IssuedGuest guest;
    if (!match.hasMatch())
        return guest;
    guest.returnCode = match.captured(1).toInt();
    guest.name = match.captured(2).toUtf8();
    // Passwords hold no XML special; the "&" of an earlier, wider alphabet is written &amp;.
    guest.password = match.captured(3).replace(QLatin1String("&amp;"), QLatin1String("&")).toUtf8();
    return guest;
}

// The soft limit only, so that it can be raised again up to the hard one.
bool LimitFileSize(qint64 pid, rlim_t bytes)
{
    rlimit r{};
    if (::prlimit(static_cast<pid_t>(pid), RLIMIT_FSIZE, nullptr, &r) != 0)
        return false;
    r.rlim_cur = std::min(bytes, r.rlim_max);
    return ::prlimit(static_cast<pid_t>(pid), RLIMIT_FSIZE, &r, nullptr) == 0;
}

// GET `target` on a socket whose receive buffer is small, read at about `bytesPerSecond`;
// `whileReading` runs once the first bytes are in. Everything read until the server closes.
QByteArray ReadSlowly(quint16 port, const QByteArray& target, int bytesPerSecond,
                      const std::function<void()>& whileReading)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray received;
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL) == request.size()) {
        constexpr int Piece = 16 * 1024;
        char buffer[Piece];
        bool started = false;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, Piece, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<int>(n));
            if (!started && whileReading) {
                started = true;
                whileReading();
            }
            ::usleep(static_cast<useconds_t>(n * 1'000'000 / bytesPerSecond));
        }
    }
    ::close(fd);
    return received;
}

} // namespace

class TestServerFaults final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void readOnlyDatabase_data()
    {
        QTest::addColumn<bool>("serve");
        QTest::newRow("import") << false;
        QTest::newRow("serve") << true;
    }
    void readOnlyDatabase()
    {
        QFETCH(bool, serve);
        const QString folder =
            m_dir.filePath(serve ? QStringLiteral("ro-serve") : QStringLiteral("ro-import"));
        QVERIFY(QDir().mkpath(folder));
        const QString db = folder + QStringLiteral("/sites.sqlite");
        const QString csv = m_dir.filePath(QStringLiteral("three.csv"));
        const QString other = m_dir.filePath(QStringLiteral("other.csv"));
        QVERIFY(WriteFile(csv, ThreeSites));
        QVERIFY(WriteFile(other, Header + "9,2,5,5,Other,d,,\n"));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", csv});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));

        // Root writes whatever the modes say, so as root the service runs as nobody, for whom
        // the file and its folder are read-only; anybody else just loses the write bits.
        std::function<void()> dropRoot;
        QString binary = KelvoServiceProcess::binary();
        if (::geteuid() == 0) {
            // A copy of its own, since the build folder may be closed to nobody.
            binary = m_dir.filePath(QStringLiteral("kelvo-service"));
            QVERIFY(QFile::exists(binary) || QFile::copy(KelvoServiceProcess::binary(), binary));
            QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(db).constData(), 0644) == 0);
            QVERIFY(::chmod(QFile::encodeName(other).constData(), 0644) == 0);
            dropRoot = [] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                    ::_exit(126);
            };
        } else {
            QVERIFY(::chmod(QFile::encodeName(db).constData(), 0444) == 0);
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        }

        const auto o =
            KelvoServiceProcess::run(serve ? QStringList{"--listen", "127.0.0.1:0", "--db", db}
                                           : QStringList{"--db", db, "--import", other},
                                     30000, dropRoot, binary);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        if (!o.started || o.exitCode == 126)
            QSKIP("kelvo-service cannot be run as nobody here (a temporary folder closed to "
                  "others?)");
        QVERIFY2(o.finished,
                 "a database it cannot write must end the service, not leave it half working");
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.err.contains(db) && o.err.contains(QLatin1String("readonly")),
                 qPrintable(o.err));
        QVERIFY(!o.out.contains(QLatin1String("listening")));
        QVERIFY(!o.out.contains(QLatin1String("imported")));
        QCOMPARE(Titles(db), QStringLiteral("Alpha,Beta,Gamma"));
    }

    void diskFullDuringImport()
    {
        const QString db = m_dir.filePath(QStringLiteral("full.sqlite"));
        const QString small = m_dir.filePath(QStringLiteral("three.csv"));
        const QString big = m_dir.filePath(QStringLiteral("big.csv"));
        QVERIFY(WriteFile(small, ThreeSites));
        QVERIFY(WriteFile(big, ManySites(100'000)));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", small});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        const qint64 dbSize = QFileInfo(db).size();

        // No file of the process may grow past 1 MB: writes then fail with EFBIG, as on a
        // full disk, instead of the process being killed by SIGXFSZ.
        const auto o = KelvoServiceProcess::run({"--db", db, "--import", big}, 30000, [dbSize] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = static_cast<rlim_t>(dbSize) + (1 << 20);
            const rlimit r{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &r) != 0)
                ::_exit(125);
        });
        QVERIFY2(o.exitCode != 125, "could not limit the file size");
        QVERIFY(o.finished);
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.err.contains(QLatin1String("nothing imported")), qPrintable(o.err));
        QVERIFY(!o.out.contains(QLatin1String("imported")));
        QCOMPARE(Titles(db), QStringLiteral("Alpha,Beta,Gamma"));
        QCOMPARE(IntegrityCheck(db), QStringLiteral("ok"));

        // With room again the same database takes the next import.
        QVERIFY(WriteFile(small, Header + "7,2,1,1,Delta,d,,\n"));
        const auto again = KelvoServiceProcess::run({"--db", db, "--import", small});
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QCOMPARE(Titles(db), QStringLiteral("Delta"));
    }

    void slowReaderGetsAllOfABigAnswerAcrossAStop()
    {
        const QString db = m_dir.filePath(QStringLiteral("big-group.sqlite"));
        const QString csv = m_dir.filePath(QStringLiteral("big-group.csv"));
        constexpr int Sites = 24'000;
        QByteArray rows = Header;
        const QByteArray description(400, 'd');
        for (int i = 1; i <= Sites; ++i) {
            const int row = i / 100; // a grid of 100 sites a row
            rows += QByteArray::number(i) + ",2," + QByteArray::number(20 + (i % 100) * 0.01) +
                    "," + QByteArray::number(-100 - row * 0.01) + ",Site," + description + ",,\n";
        }
        QVERIFY(WriteFile(csv, rows));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", csv});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));

        KelvoServiceProcess service;
        QVERIFY(service.start({"--db", db, "--listen", "127.0.0.1:0", "--threads", "2"}));
        const IssuedGuest guest = IssueGuest(service.port());
        QCOMPARE(guest.returnCode, 0);
        const QByteArray password = QUrl::toPercentEncoding(QString::fromUtf8(guest.password));
        const HttpAnswer logon =
            Get(service.port(), "/KelvoLocationService/location.asmx/logon?username=" + guest.name +
                                    "&password=" + password);
        QVERIFY2(logon.body.contains("returncode=\"0\""), logon.body.constData());
        const QByteArray target =
            "/KelvoLocationService/location.asmx/GetLocationsByGroup?groupid=2&userid=" +
            guest.name.mid(5) + "&password=" + password;

        // About 11 MB at 3 MB/s: the stop comes while most of it has still to be sent.
        const QByteArray raw = ReadSlowly(service.port(), target, 3 << 20,
                                          [&service] { service.process().terminate(); });
        HttpAnswer answer;
        QVERIFY2(ParseAnswer(raw, answer), qPrintable(QString::number(raw.size()) + " bytes"));
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body.size() > 10'000'000);
        QVERIFY(answer.body.trimmed().endsWith("</kelvo>"));
        QCOMPARE(int(answer.body.count("<location>")), Sites);
        QVERIFY(service.process().waitForFinished(10000));
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), 0);
    }

    void floodOfGuestsIsLimitedPerClient()
    {
        const QString db = m_dir.filePath(QStringLiteral("flood.sqlite"));
        const QString csv = m_dir.filePath(QStringLiteral("three.csv"));
        QVERIFY(WriteFile(csv, ThreeSites));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", csv});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));

        // Straight from clients: a header they write changes nothing.
        KelvoServiceProcess direct;
        QVERIFY(direct.start({"--db", db, "--listen", "127.0.0.1:0", "--guest-rate", "3"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(IssueGuest(direct.port(), "198.51.100." + QByteArray::number(i)).returnCode,
                     0);
        const HttpAnswer refused =
            Get(direct.port(), "/KelvoLocationService/location.asmx/GetGuestAccount");
        QVERIFY2(refused.body.contains("returncode=\"4\"") &&
                     refused.body.contains("too many new guest accounts"),
                 refused.body.constData());
        QCOMPARE(IssueGuest(direct.port(), "198.51.100.9").returnCode, 4);
        QCOMPARE(direct.terminate(), 0);

        // Behind a trusted balancer: each client its own allowance.
        KelvoServiceProcess proxied;
        QVERIFY(proxied.start({"--db", db, "--listen", "127.0.0.1:0", "--guest-rate", "3",
                               "--trusted-proxy", "127.0.0.1"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(IssueGuest(proxied.port(), "6.6.6.6, 198.51.100.1").returnCode, 0);
        QCOMPARE(IssueGuest(proxied.port(), "198.51.100.1").returnCode, 4);
        QCOMPARE(IssueGuest(proxied.port(), "198.51.100.2").returnCode, 0);
        QCOMPARE(proxied.terminate(), 0);

        // 0: no limit.
        KelvoServiceProcess unlimited;
        QVERIFY(unlimited.start({"--db", db, "--listen", "127.0.0.1:0", "--guest-rate", "0"}));
        for (int i = 0; i < 30; ++i)
            QCOMPARE(IssueGuest(unlimited.port()).returnCode, 0);
    }

    void importBesideARunningService()
    {
        const QString db = m_dir.filePath(QStringLiteral("beside.sqlite"));
        const QString small = m_dir.filePath(QStringLiteral("three.csv"));
        const QString big = m_dir.filePath(QStringLiteral("beside.csv"));
        QVERIFY(WriteFile(small, ThreeSites));
        constexpr int Sites = 300'000;
        QVERIFY(WriteFile(big, ManySites(Sites)));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", small});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        // As many guests as the import leaves time for, from one address: no limit on them.
        const QStringList args{"--db",         db,  "--listen",           "127.0.0.1:0",
                               "--threads",    "2", "--guest-rate",       "0",
                               "--guest-held", "0", "--guest-rate-total", "0"};
        KelvoServiceProcess service;
        QVERIFY(service.start(args));

        // Guests issued and the health asked for all through the import in another process.
        QProcess import;
        import.start(KelvoServiceProcess::binary(), {"--db", db, "--import", big});
        QVERIFY(import.waitForStarted());
        std::vector<IssuedGuest> guests;
        int health = 0;
        while (import.state() != QProcess::NotRunning) {
            IssuedGuest guest = IssueGuest(service.port());
            QCOMPARE(guest.returnCode, 0);
            guests.push_back(std::move(guest));
            QCOMPARE(Get(service.port(), "/health").status, 200);
            ++health;
            import.waitForFinished(0);
        }
        import.waitForFinished(60000);
        QCOMPARE(import.exitCode(), 0);
        qInfo("%zu guests and %d health checks during the import", guests.size(), health);
        QCOMPARE(service.terminate(), 0);
        const QString err = QString::fromUtf8(service.process().readAllStandardError());
        QVERIFY2(!err.contains(QLatin1String("not saved")), qPrintable(err));

        // Every guest answered was saved: each logs on after a restart, over the new list.
        KelvoServiceProcess again;
        QVERIFY(again.start(args));
        for (const IssuedGuest& guest : guests) {
            const HttpAnswer logon =
                Get(again.port(),
                    "/KelvoLocationService/location.asmx/logon?username=" + guest.name +
                        "&password=" + QUrl::toPercentEncoding(QString::fromUtf8(guest.password)));
            QVERIFY2(logon.body.contains("returncode=\"0\""), guest.name.constData());
        }
        QCOMPARE(Titles(db).count(QLatin1Char(',')), Sites - 1);
        QCOMPARE(IntegrityCheck(db), QStringLiteral("ok"));
    }

    void guestSaveThatWaitsHoldsUpNoOtherRequest()
    {
        const QString db = m_dir.filePath(QStringLiteral("held.sqlite"));
        const QString csv = m_dir.filePath(QStringLiteral("three.csv"));
        QVERIFY(WriteFile(csv, ThreeSites));
        QCOMPARE(KelvoServiceProcess::run({"--db", db, "--import", csv}).exitCode, 0);
        KelvoServiceProcess service;
        QVERIFY(service.start({"--db", db, "--listen", "127.0.0.1:0", "--threads", "1"}));

        // Another process's write lock, as an import's: the guest's save waits for it.
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::atomic<int> guestCode{-2};
        std::thread guest([&] { guestCode = IssueGuest(service.port()).returnCode; });
        // The one server thread answers meanwhile, the guest still unanswered.
        QTest::qWait(300); // for the guest's request to reach the service
        bool answered = true;
        for (int i = 0; i < 3; ++i)
            answered = answered && Get(service.port(), "/health").status == 200;
        const int whileHeld = guestCode;
        const int committed = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        guest.join();
        QVERIFY2(answered, "a request waited for another request's database write");
        QCOMPARE(committed, SQLITE_OK);
        QCOMPARE(whileHeld, -2);
        QCOMPARE(int(guestCode), 0); // saved once the lock was let go, then answered
    }

    void diskFullWhileIssuingAGuest()
    {
        const QString db = m_dir.filePath(QStringLiteral("guests.sqlite"));
        const QString csv = m_dir.filePath(QStringLiteral("three.csv"));
        QVERIFY(WriteFile(csv, ThreeSites));
        const auto seeded = KelvoServiceProcess::run({"--db", db, "--import", csv});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        const QStringList args{"--db", db, "--listen", "127.0.0.1:0", "--threads", "1"};

        KelvoServiceProcess service;
        // Past the limit a write fails with EFBIG, as on a full disk, instead of SIGXFSZ.
        service.process().setChildProcessModifier([] { std::signal(SIGXFSZ, SIG_IGN); });
        QVERIFY(service.start(args));
        QCOMPARE(IssueGuest(service.port()).name, QByteArray("guest1"));
        // The disk full from here: no file of the service may grow.
        const qint64 wal = QFileInfo(db + "-wal").size();
        QVERIFY(wal > 0);
        QVERIFY(LimitFileSize(service.process().processId(), static_cast<rlim_t>(wal)));
        QCOMPARE(IssueGuest(service.port()).returnCode, 5);
        QCOMPARE(IssueGuest(service.port()).returnCode, 5);
        // Room again: the ids the failed issues would have had are free.
        QVERIFY(LimitFileSize(service.process().processId(), RLIM_INFINITY));
        QCOMPARE(IssueGuest(service.port()).name, QByteArray("guest2"));
        QCOMPARE(service.terminate(), 0);
        const QString err = QString::fromUtf8(service.process().readAllStandardError());
        QVERIFY2(err.contains(QLatin1String("guest account 2 not saved")), qPrintable(err));
        QCOMPARE(IntegrityCheck(db), QStringLiteral("ok"));

        // Every guest answered was saved: after a restart the next is guest3.
        KelvoServiceProcess again;
        QVERIFY(again.start(args));
        QCOMPARE(IssueGuest(again.port()).name, QByteArray("guest3"));
    }
};

QTEST_GUILESS_MAIN(TestServerFaults)
#include "tst_serverfaults.moc"
