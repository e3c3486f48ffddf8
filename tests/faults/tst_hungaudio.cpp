// The alert against a hung audio server: PULSE_SERVER names a socket that accepts connections
// and never answers, as a PulseAudio daemon stuck in a device driver does (Qt Multimedia talks
// to PulseAudio directly on Debian 12, and libpulse gives up on such a server only after 30 s).
// The warning must not wait on the audio stack, and neither may the program's exit.

#include "alerts/Sound.h"
#include "app/Program.h"
#include "app/Ulvane.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"
#include "tests/support/ModalBox.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSocketNotifier>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// A socket that takes every connection and never answers. The kernel completes a client's
// connect and keeps what it sends; the test accepts the connections only to look at them, so
// it needs no thread, and whether the client has given up is read from the socket itself at
// the moment the test asks.
class HungAudioServer final
{
public:
    HungAudioServer() = default;
    HungAudioServer(const HungAudioServer&) = delete;
    HungAudioServer& operator=(const HungAudioServer&) = delete;
    ~HungAudioServer()
    {
        for (int fd : m_clients)
            close(fd);
        if (m_listener >= 0)
            close(m_listener);
    }

    bool listen(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        if (name.size() >= qsizetype(sizeof address.sun_path))
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        return m_listener >= 0 &&
               bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_listener, 16) == 0;
    }
    /// Connections made so far.
    int accepted()
    {
        for (int fd; (fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            m_clients.push_back(fd);
        return int(m_clients.size());
    }
    /// Connections the client still holds open, waiting for an answer.
    int held()
    {
        accepted();
        int open = 0;
        for (int fd : m_clients) {
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) == 0)
                ++open;
        }
        return open;
    }

private:
    int m_listener = -1;
    std::vector<int> m_clients;
};

constexpr char ChildMode[] = "--play-and-quit-on-input";

// The child of exitDoesNotWaitOnTheAudioServer: plays the alert sound, then ends as the program
// does (the sound going with its window, the application object going away, then ExitProgram)
// once told to on standard input.
int playAndQuitOnInput(QApplication& app)
{
    ulvane::alerts::AlertSound sound;
    sound.Play(QStringLiteral("handgun.wav"));
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    return app.exec();
}

} // namespace

class TestHungAudio final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    HungAudioServer m_audio;
    ScriptedHttpServer m_service;

    // What the sound needs to be found and to reach the hung server, for this process and its
    // children; libpulse's cookie and client settings stay in the test's folder.
    void pointAudioAtHungServer(QProcessEnvironment* env = nullptr)
    {
        const QList<QPair<const char*, QString>> vars = {
            {"PULSE_SERVER", QStringLiteral("unix:") + m_dir.filePath("pulse-hung")},
            {"PULSE_COOKIE", m_dir.filePath("pulse-cookie")},
            {"PULSE_CLIENTCONFIG", m_dir.filePath("pulse-client.conf")},
            {"XDG_DATA_DIRS", m_dir.path()},
        };
        for (const auto& [name, value] : vars) {
            if (env)
                env->insert(QString::fromLatin1(name), value);
            else
                qputenv(name, value.toLocal8Bit());
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_audio.listen(m_dir.filePath("pulse-hung")));
        QVERIFY(QDir(m_dir.path()).mkpath("ulvane"));
        QVERIFY(QFile::copy(qEnvironmentVariable("ULVANE_SOURCE_DIR") + "/resources/handgun.wav",
                            m_dir.filePath("ulvane/handgun.wav")));
        QFile conf(m_dir.filePath("pulse-client.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("autospawn = no\n");
        conf.close();
        pointAudioAtHungServer();

        QVERIFY(m_service.listen());
        fixture::writeSettings(m_dir, "[Service]\nOrigin=" + m_service.origin().toLatin1() + "\n");
        m_service.setAnswer(fixture::servicePath + "GetGuestAccount",
                            ScriptedAnswer::xml(fixture::guestAccount));
        m_service.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_service.setAnswer(
            fixture::servicePath + "FindNear",
            ScriptedAnswer::xml(fixture::locations(fixture::location(
                5, "34.0366", "-81.1327", "Near", "D", QByteArray(), 250, "Kind"))));
    }

    // The real sound and the real message box. The user is a poll timer: it runs inside the
    // box's own event loop, so it sees the box only if the program's thread is free. It waits
    // until the sound thread has reached the hung server before pressing OK, and the box must
    // have come and gone while the server still holds that connection unanswered (libpulse
    // gives up on it only after 30 s).
    void warningDoesNotWaitOnTheAudioServer()
    {
        Globals::Reset();
        QElapsedTimer sinceQuery;
        QObject scope;
        connect(&m_service, &ScriptedHttpServer::requestReceived, &scope,
                [&](const RecordedRequest& r) {
                    if (r.path.endsWith("/FindNear") && !sinceQuery.isValid())
                        sinceQuery.start();
                });
        QString boxText;
        qint64 boxAfterMs = -1;
        int heldAtOk = -1;
        fixture::OnModal<QMessageBox> user(
            [&](QMessageBox* box) {
                boxText = box->text();
                boxAfterMs = sinceQuery.isValid() ? sinceQuery.elapsed() : -1;
                // Pressed once the sound reached the server, or 10 s after the query at the latest;
                // the checks below tell which.
                (void)QTest::qWaitFor(
                    [&] {
                        return m_audio.accepted() > 0 ||
                               (sinceQuery.isValid() && sinceQuery.elapsed() >= 10000);
                    },
                    10000);
                heldAtOk = m_audio.held();
                fixture::press(box, QMessageBox::Ok);
            },
            20000);

        Ulvane w;
        Globals::CurrentLatitude = 34.0365f;
        Globals::CurrentLongitude = -81.13267f;
        Globals::PositionKnown = -1;
        QTRY_VERIFY_WITH_TIMEOUT(heldAtOk >= 0, 20000);
        qInfo("the warning box was up %lld ms after the query went out", boxAfterMs);
        QCOMPARE(boxText, QStringLiteral("WARNING! You are within 250 feet of a Kind site."));
        QCOMPARE(w.findChild<QLabel*>(QStringLiteral("txtTitle"))->text(), QStringLiteral("Near"));
        QVERIFY2(m_audio.accepted() >= 1, "the sound never reached for the audio server");
        QVERIFY2(heldAtOk >= 1, "the box answered only after the audio stack gave up");
        QTRY_VERIFY(!QApplication::activeModalWidget());
    }

    // The program ends while its sound thread is stuck in a hung server's connection: the
    // thread is left to end with the process instead of being waited for.
    void exitDoesNotWaitOnTheAudioServer()
    {
        const int acceptedBefore = m_audio.accepted();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        pointAudioAtHungServer(&env);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(ChildMode)});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_audio.accepted() > acceptedBefore, 20000);

        child.write("quit\n");
        QVERIFY2(child.waitForFinished(20000), "the program's exit waits on the audio server");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char* argv[])
{
    int code = 0;
    {
        QApplication app(argc, argv);
        if (argc > 1 && std::strcmp(argv[1], ChildMode) == 0) {
            code = playAndQuitOnInput(app);
        } else {
            TestHungAudio test;
            QTEST_SET_MAIN_SOURCE_PATH
            code = QTest::qExec(&test, argc, argv);
        }
    }
    ulvane::ExitProgram(code);
}

#include "tst_hungaudio.moc"
