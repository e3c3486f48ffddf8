// A gpsd that is still being reached is not a gpsd that cannot be reached: while the connect is
// under way the reader decodes nothing, so the window's tick asks the service about no place;
// only a gpsd that refused (or failed) gives the built-in position. Through the real client on
// loopback: a listener whose accept queue is full keeps a connect under way.

#include "app/Ulvane.h"
#include "gps/KelvoLocation.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReadBoundMs = 1000;

// A loopback listener that accepts nothing until told, its accept queue full: the kernel drops
// each new SYN, so a connect to it stays under way, as to a remote gpsd slow to answer.
class FullBacklog final
{
public:
    FullBacklog() = default;
    ~FullBacklog()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    // True once a probe's connect stayed under way: then the next one does too.
    bool open()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_listener < 0)
            return false;
        m_fds.push_back(m_listener);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                errno != EINPROGRESS) {
                ::close(fd);
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                ::close(fd); // under way: the queue is full
                return true;
            }
            m_fds.push_back(fd); // connected: it holds a place in the queue
        }
        return false;
    }
    quint16 port() const { return m_port; }

    /// Accepts what waits and sends each accepted connection `line`: the queue has room
    /// again, so a connect under way completes at its next SYN and is answered here.
    void acceptAndSend(const QByteArray& line)
    {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
            m_accepted.push_back(fd);
        }
        for (const int fd : m_accepted)
            (void)::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL);
    }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_fds;
    std::vector<int> m_accepted;
};

bool boundedRead(float& lat, float& lon)
{
    QElapsedTimer clock;
    clock.start();
    KelvoLocation::ReadGpsPosition(lat, lon);
    return clock.elapsed() <= kReadBoundMs;
}

constexpr float kBuiltInLatitude = 34.0364990234375f;

} // namespace

class TestGpsdConnect final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder;

    void writeSettings(const QString& mapping)
    {
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Serial]\nCOM1=" + mapping.toLatin1() + "\n");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        QVERIFY(m_server.listen());
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::noLocations));
    }
    void init()
    {
        Globals::Reset();
        KelvoLocation::ResetGpsReader();
        // The hint about a local gpsd looks at a port nobody listens on.
        KelvoLocation::SetLocalGpsdProbe(QStringLiteral("127.0.0.1"),
                                         ScriptedHttpServer::closedPort());
        m_server.clearRequests();
        m_recorder.emplace();
    }
    void cleanup()
    {
        m_recorder.reset();
        KelvoLocation::ResetGpsReader();
    }

    // The window's ticks with gpsd under way and with gpsd refusing: only the refusal asks the
    // service about the built-in position; the connect under way asks about nothing.
    void aTickAsksAboutNoPlaceWhileGpsdIsReached_data()
    {
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("state");
        QTest::newRow("connect under way") << true << "COM1: connecting to gpsd, nothing read yet";
        QTest::newRow("connection refused")
            << false << "COM1: cannot open, showing the built-in position";
    }
    void aTickAsksAboutNoPlaceWhileGpsdIsReached()
    {
        QFETCH(bool, pending);
        QFETCH(QString, state);
        FullBacklog backlog;
        if (pending)
            QVERIFY(backlog.open());
        const quint16 port = pending ? backlog.port() : ScriptedHttpServer::closedPort();
        writeSettings(QStringLiteral("gpsd://127.0.0.1:%1").arg(port));

        Ulvane w(m_recorder->services());
        w.show();
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        w.findChild<QCheckBox*>(QStringLiteral("ckGPS"))->setChecked(true);
        w.LocCheckTimer()->start(100);
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 3, 5000);
        w.LocCheckTimer()->stop();

        const QString line = KelvoLocation::StateText(KelvoLocation::LastRead());
        QVERIFY2(line.startsWith(state), qPrintable(line));
        const QList<RecordedRequest> near = m_server.requestsTo("/FindNear");
        if (pending) {
            QVERIFY2(near.isEmpty(), near.isEmpty() ? "" : near.first().query.constData());
            QCOMPARE(Globals::CurrentLatitude, 0.0f); // nothing decoded
            QCOMPARE(Globals::CurrentLongitude, 0.0f);
        } else {
            QCOMPARE(near.size(), 1); // the built-in position, asked about once
            QVERIFY2(near.first().query.contains("latitude=34.0365&longitude=-81.13267"),
                     near.first().query.constData());
        }
        QVERIFY2(m_recorder->messages().isEmpty(), qPrintable(m_recorder->messages().join('|')));
    }

    // Reads while the connect is under way: each within its bound, nothing decoded, never the
    // built-in position; once gpsd answers, its fix is read.
    void aConnectUnderWayDecodesNothingUntilGpsdAnswers()
    {
        FullBacklog backlog;
        QVERIFY(backlog.open());
        writeSettings(QStringLiteral("gpsd://127.0.0.1:%1").arg(backlog.port()));
        for (int tick = 0; tick < 3; ++tick) {
            float lat = 1.5f;
            float lon = 2.5f;
            QVERIFY(boundedRead(lat, lon));
            QCOMPARE(KelvoLocation::LastRead().state, KelvoLocation::ReadState::Connecting);
            QCOMPARE(lat, 1.5f);
            QCOMPARE(lon, 2.5f);
        }
        float lat = 1.5f;
        float lon = 2.5f;
        bool builtIn = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                backlog.acceptAndSend(
                    "{\"class\":\"TPV\",\"mode\":2,\"lat\":45.5,\"lon\":-122.5}\n");
                if (!boundedRead(lat, lon) || lat == kBuiltInLatitude) {
                    builtIn = lat == kBuiltInLatitude;
                    return true;
                }
                return KelvoLocation::LastRead().state == KelvoLocation::ReadState::Position;
            },
            8000));
        QVERIFY2(!builtIn, qPrintable(KelvoLocation::StateText(KelvoLocation::LastRead())));
        QCOMPARE(lat, 45.5f);
        QCOMPARE(lon, -122.5f);
    }

    // An address nobody answers at (TEST-NET-1): where a route leads there, the connect stays
    // under way and nothing is decoded; where none does, it fails at once (the built-in position).
    void anAddressThatNeverAnswers()
    {
        writeSettings(QStringLiteral("gpsd://192.0.2.1:2947"));
        for (int tick = 0; tick < 3; ++tick) {
            float lat = 0;
            float lon = 0;
            QVERIFY(boundedRead(lat, lon));
            const auto state = KelvoLocation::LastRead().state;
            if (tick == 0 && state == KelvoLocation::ReadState::CannotOpen) {
                QCOMPARE(lat, kBuiltInLatitude);
                QSKIP("192.0.2.1 answers at once here (refused or unreachable): nothing stays "
                      "under way");
            }
            QCOMPARE(state, KelvoLocation::ReadState::Connecting);
            QCOMPARE(lat, 0.0f);
        }
    }
};

QTEST_MAIN(TestGpsdConnect)
#include "tst_gpsdconnect.moc"
