// Prints median and p99 of: decoding FindNear answers of 1, 100 and 10 000 elements; one
// FindNear round trip against a loopback server on its own thread; a bare HTTP GET of the
// same answer (no XML), and the ratio of the two.

#include "service/KelvoService.h"
#include "service/LocationAnswer.h"
#include "service/XmlDocument.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

namespace {

// Sets the cost of decoding a FindNear answer beside the cost of fetching it. Generated answers
// are first parsed straight from memory, then served by a loopback server and fetched in two ways,
// through Globals::FindNearLocation and by a plain GET. Each case is a callable handed to measure,
// which returns its median and p99. The callables also count their successes, and main returns 1
// when a case had none, so that a run of pure failures does not pass for a result.
const QByteArray NearPath = "/KelvoLocationService/location.asmx/FindNear";

// Ids run from 1 to `elements`, and all sites share one position. The distance is the id modulo
// 1000, so it stays within 0 to 999: site 999 gets 999, site 1000 gets 0.
QByteArray nearAnswer(int elements)
{
    QByteArray out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvo returncode=\"0\"><locations>";
    for (int i = 1; i <= elements; ++i) {
        const QByteArray n = QByteArray::number(i);
        out += "<location><id>" + n +
               "</id><latitude>45.48465</latitude><longitude>-122.8618</longitude>"
               "<description>Site number " +
               n + " of the group</description><title>Site " + n +
               "</title><imagename>http://127.0.0.1:8765/pictures/site" + n +
               ".jpg</imagename><distance>" + QByteArray::number(i % 1000) +
               "</distance><devkeys>school</devkeys></location>\n";
    }
    return out + "</locations></kelvo>";
}

// Both values are in microseconds.
struct Figures
{
    double median = 0;
    double p99 = 0;
};

// Times fn `iterations` times after a short warm-up; microseconds.
Figures measure(int iterations, const std::function<void()>& fn)
{
    // One run in twenty, but at least three: 60 iterations are preceded by 3 runs, 2000 by 100.
    // Counters inside fn include these runs.
    for (int i = 0; i < std::max(3, iterations / 20); ++i)
        fn();
    std::vector<double> us;
    us.reserve(static_cast<size_t>(iterations));
    QElapsedTimer t;
    for (int i = 0; i < iterations; ++i) {
        t.start();
        fn();
        us.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    // Picks an element without interpolating: of 60 sorted times, 0.5 gives index 30 and 0.99
    // gives index 59, the largest. The min keeps a q of 1 inside the array. There must be at least
    // one time, as size() - 1 wraps round on an empty vector.
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.5), at(0.99)};
}

void print(const char* what, int iterations, const Figures& f)
{
    std::printf("%-40s n=%-6d median %10.1f us   p99 %10.1f us\n", what, iterations, f.median,
                f.p99);
}

// A scripted server answering from its own thread, so that its work is not counted inside
// the client's event loop.
class ServerThread final
{
public:
    // Returns once the server's thread has reported its port, so m_loop and m_port are set by
    // then; port 0 means that listening failed. Server and loop are created inside the thread's
    // function, because Qt objects belong to the thread that makes them.
    explicit ServerThread(const QByteArray& body)
    {
        std::promise<quint16> port;
        auto future = port.get_future();
        m_thread.reset(QThread::create([this, body, &port] {
            ScriptedHttpServer server;
            server.setAnswer(NearPath, ScriptedAnswer::xml(body));
            QEventLoop loop;
            // Stored before set_value, so that the pointer is in place when the constructor's wait
            // ends; the destructor needs it.
            m_loop = &loop;
            port.set_value(server.listen() ? server.port() : 0);
            loop.exec();
        }));
        m_thread->start();
        m_port = future.get();
    }
    ~ServerThread()
    {
        // Queued, so that quit runs in the server's own thread; if it is posted before exec has
        // begun, it waits there instead of being lost. The wait below lasts until the thread's
        // function has returned and its server and loop are gone.
        QMetaObject::invokeMethod(m_loop, &QEventLoop::quit, Qt::QueuedConnection);
        m_thread->wait();
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<QThread> m_thread;
    QEventLoop* m_loop = nullptr;
    quint16 m_port = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    std::printf("Decoding a FindNear answer (parse + envelope + records):\n");
    // Larger answers get fewer runs to keep the total time in hand: 60 runs of 10000 elements
    // still decode 600000 records.
    for (const auto& [elements, iterations] :
         {std::pair{1, 20000}, std::pair{100, 2000}, std::pair{10000, 60}}) {
        const QByteArray body = nearAnswer(elements);
        int found = 0;
        const Figures f = measure(iterations, [&] {
            XmlDocument doc;
            doc.loadXml(body);
            if (doc.selectSingleNode(QStringLiteral("kelvo/@returncode")).typedValue() ==
                    QLatin1String("0") &&
                Globals::ReadNearLocation(doc))
                ++found;
        });
        const QByteArray label = "decode " + QByteArray::number(elements) + " elements (" +
                                 QByteArray::number(body.size() / 1024) + " KiB)";
        print(label.constData(), iterations, f);
        if (found == 0)
            return 1;
    }

    std::printf("\nLoopback round trip (server on its own thread, connection kept alive):\n");
    for (const int elements : {1, 100}) {
        const QByteArray body = nearAnswer(elements);
        ServerThread server(body);
        if (server.port() == 0)
            return 1;
        // Set again for each size, since each server has a port of its own. The plain GET below
        // builds its address from the same base, so both ways reach the same server.
        Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(server.origin());
        Globals::LogonDone = -1;
        Globals::LogonUserID = 42;
        Globals::GuestPassword = QStringLiteral("mirol");
        const int iterations = 2000;

        int near = 0;
        const Figures findNear = measure(iterations, [&] {
            if (Globals::FindNearLocation(45.48465f, -122.8618f))
                ++near;
        });

        // One manager serves all the GETs, so that its connection can be reused and the set-up is
        // not paid again in each figure.
        QNetworkAccessManager manager;
        const QUrl url(Globals::ServiceBaseURL +
                           QStringLiteral("FindNear?latitude=45.48465&longitude="
                                          "-122.8618&feet=1000&groupid=2&userid=42"
                                          "&password=mirol&system=Ulvane!"),
                       QUrl::TolerantMode);
        qint64 bytes = 0;
        const Figures bare = measure(iterations, [&] {
            std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
            // The local loop turns the asynchronous GET into a blocking call, so one request is
            // under way at a time. finished is handled after the connect, since the reply makes
            // progress when events are processed.
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            bytes += reply->readAll().size();
        });
        if (near == 0 || bytes == 0)
            return 1;
        const QByteArray a = "FindNearLocation, " + QByteArray::number(elements) + " element(s)";
        const QByteArray b = "bare GET of the same answer";
        print(a.constData(), iterations, findNear);
        print(b.constData(), iterations, bare);
        // Divides one summary figure by the other, so 300 us against 200 us prints 1.50; it is not
        // the median or p99 of ratios taken run by run.
        std::printf("%-40s median %.2f   p99 %.2f\n\n", "ratio FindNear / bare GET",
                    findNear.median / bare.median, findNear.p99 / bare.p99);
    }
    return 0;
}
