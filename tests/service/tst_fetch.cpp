// The guarded fetch every download of the client goes through, against servers that misbehave.
// Its users' own rules (the service's limits, the picture's) are shown in their own tests.

#include "service/Fetch.h"

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/ServerPair.h"
#include "tests/support/TestCertificate.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <optional>

using ulvane::Fetcher;
using ulvane::FetchNow;
using ulvane::FetchOutcome;
using ulvane::FetchResult;
using ulvane::FetchRules;
using ulvane::RedirectRule;

// The data tables carry both enums through QVariant, which needs them declared as meta types. The
// macro specialises a template of the global namespace, so it has to stay outside the unnamed one
// below.
Q_DECLARE_METATYPE(FetchOutcome)
Q_DECLARE_METATYPE(RedirectRule)

namespace {

const QByteArray Body = "<kelvo returncode=\"0\"/>";
// The small answers stay far below this, so only the rows that build a body from Cap itself reach
// the limit: 4096 bytes still pass, 4097 are too many.
constexpr qint64 Cap = 4096;

// Short limits, so that the failing rows end quickly. The time-out is shorter than the deadline
// because they bound different things: silence between bytes, and the whole download. Five bytes
// 100 ms apart take longer than the 400 ms time-out and still succeed; a hundred take about 10 s
// and run into the 1500 ms deadline.
FetchRules rules(RedirectRule redirects = RedirectRule::SameHost)
{
    FetchRules r;
    r.maxBytes = Cap;
    r.timeoutMs = 400;
    r.deadlineMs = 1500;
    r.redirects = redirects;
    return r;
}

} // namespace

class TestFetch final : public QObject
{
    Q_OBJECT
private:
    // Started and stopped around each data row, so scripted answers and recorded requests do not
    // carry over and request counts can be compared as absolute numbers.
    fixture::ServerPair m_hosts;

private slots:
    // Has to come before the first https fetch, since the redirect rows with TLS count on the test
    // certificate being accepted.
    void initTestCase() { fixture::trustTestCertificate(); }
    void init() { QVERIFY(m_hosts.start()); }
    void cleanup() { m_hosts.stop(); }

    // The status column is the last HTTP status that arrived before the fetch ended, whatever the
    // outcome: 0 when no header came at all, 200 when the header was fine and the body failed, 302
    // when the fetch ended at or after a redirect.
    void hostileServers_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<RedirectRule>("redirects");
        QTest::addColumn<FetchOutcome>("outcome");
        QTest::addColumn<int>("status");
        using O = FetchOutcome;
        const auto same = RedirectRule::SameHost;
        const auto any = RedirectRule::AnyWeb;
        QTest::newRow("answer") << QByteArray("ok") << same << O::Ok << 200;
        QTest::newRow("answer without length") << QByteArray("ok unsized") << same << O::Ok << 200;
        QTest::newRow("at the cap") << QByteArray("at cap") << same << O::Ok << 200;
        QTest::newRow("HTTP 500 with a body") << QByteArray("500") << same << O::HttpStatus << 500;
        QTest::newRow("HTTP 404") << QByteArray("404") << same << O::HttpStatus << 404;
        QTest::newRow("connection refused")
            << QByteArray("refused") << same << O::NetworkError << 0;
        // The announced length shows that bytes are missing, so this is an error. The next row
        // sends the same half body without a length, and there nothing tells it from a complete
        // one.
        QTest::newRow("closed midway") << QByteArray("midway") << same << O::NetworkError << 200;
        QTest::newRow("closed midway, no length")
            << QByteArray("midway unsized") << same << O::Ok << 200;
        QTest::newRow("never answers") << QByteArray("hang") << same << O::TimedOut << 0;
        QTest::newRow("a byte now and then, done in time")
            << QByteArray("trickle short") << same << O::Ok << 200;
        QTest::newRow("a byte now and then, past the deadline")
            << QByteArray("trickle") << same << O::TimedOut << 200;
        QTest::newRow("too large, announced") << QByteArray("large") << same << O::TooLarge << 200;
        QTest::newRow("too large, unannounced")
            << QByteArray("large unsized") << same << O::TooLarge << 200;
        QTest::newRow("redirect within the host")
            << QByteArray("redirect same") << same << O::Ok << 200;
        // Uses the wider rule on purpose: under SameHost the refusal could come from the host
        // check, here only the scheme is left to cause it.
        QTest::newRow("redirect to a file")
            << QByteArray("redirect file") << any << O::RedirectRefused << 302;
        QTest::newRow("redirect to ftp")
            << QByteArray("redirect ftp") << any << O::RedirectRefused << 302;
        // The second server never sends a status, so the 302 of the redirect remains the last one
        // seen.
        QTest::newRow("redirect to a server that never answers")
            << QByteArray("redirect hang") << same << O::TimedOut << 302;
    }
    // Starts from a good answer and lets the mode spoil one thing about it, or swap the target.
    // Modes without a branch, such as "ok", send the good answer unchanged.
    void hostileServers()
    {
        QFETCH(QByteArray, mode);
        QFETCH(RedirectRule, redirects);
        QFETCH(FetchOutcome, outcome);
        QFETCH(int, status);
        const QByteArray path = "/m";
        // The answer is registered under the bare path while the request carries a query, so the
        // server has to match on the path alone.
        QString target = m_hosts.url(path + "?a=1");

        ScriptedAnswer a = ScriptedAnswer::xml(Body);
        QByteArray expected = Body;
        if (mode == "ok unsized") {
            a.omitLength = true;
        } else if (mode == "500" || mode == "404") {
            a.status = mode.toInt();
        } else if (mode == "refused") {
            // Nothing listens on this port. The answer set further down is then never asked for,
            // which does no harm.
            target = QStringLiteral("http://127.0.0.1:%1/m").arg(ScriptedHttpServer::closedPort());
        } else if (mode == "midway" || mode == "midway unsized") {
            // The padding makes the half that arrives longer than the element: 23 + 200 = 223
            // bytes, of which the first 111 come, the whole element and 88 blanks.
            a.body = Body + QByteArray(200, ' ');
            a.closeMidway = true;
            a.omitLength = mode == "midway unsized";
            // Without a length the end of the connection is the end of the body: what came is
            // all there is, and the reader (the XML parser, the image decoder) judges it.
            expected = a.body.left(a.body.size() / 2);
        } else if (mode == "hang") {
            a.hang = true;
        } else if (mode == "trickle" || mode == "trickle short") {
            // Each byte well within the time-out; 100 of them far past the deadline.
            a.body = mode == "trickle" ? QByteArray(100, 'x') : QByteArray("abcde");
            a.trickleMs = 100;
            expected = a.body;
        } else if (mode == "large" || mode == "large unsized" || mode == "at cap") {
            // One byte is the whole difference between the row that passes and those that fail, so
            // an off-by-one in the size check shows up here.
            a.body = QByteArray(mode == "at cap" ? Cap : Cap + 1, 'x');
            a.omitLength = mode == "large unsized";
            expected = a.body;
        } else if (mode == "redirect same") {
            m_hosts.server().setAnswer("/elsewhere", ScriptedAnswer::xml(Body));
            a = ScriptedAnswer::redirect("/elsewhere");
        } else if (mode == "redirect file") {
            a = ScriptedAnswer::redirect("file:///etc/hostname");
        } else if (mode == "redirect ftp") {
            a = ScriptedAnswer::redirect("ftp://127.0.0.1/m");
        } else if (mode == "redirect hang") {
            ScriptedAnswer hang;
            hang.hang = true;
            m_hosts.server().setAnswer("/elsewhere", hang);
            a = ScriptedAnswer::redirect("/elsewhere");
        }
        m_hosts.server().setAnswer(path, a);

        FetchRules r = rules(redirects);
        QElapsedTimer t;
        t.start();
        // The server lives on this thread, so it can answer only because FetchNow keeps events
        // running while it waits.
        const FetchResult result = FetchNow(target, r);
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(result.httpStatus, status);
        // An error text is present exactly when the fetch failed, and a failed fetch hands out no
        // partial body, even where some bytes had arrived.
        QCOMPARE(result.errorText.isEmpty(), outcome == FetchOutcome::Ok);
        QCOMPARE(result.body, outcome == FetchOutcome::Ok ? expected : QByteArray());
        // Well above the 1500 ms deadline, to leave room for a slow machine, yet far below the 10
        // s the trickling answer would need.
        QVERIFY2(t.elapsed() < 4000, "a failed fetch must end within its time-out");
    }

    // Which redirect each rule follows. 127.0.0.1 and localhost are two hosts here; each has a
    // plain and a TLS server.
    void redirectRules_data()
    {
        // The origins are short names that originOf() in the test turns into addresses. The
        // "other" names appear only as targets.
        QTest::addColumn<RedirectRule>("rule");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("followed");
        const auto same = RedirectRule::SameHost;
        const auto any = RedirectRule::AnyWeb;
        QTest::newRow("same host: http to http")
            << same << QByteArray("http") << QByteArray("http") << true;
        QTest::newRow("same host: http to https")
            << same << QByteArray("http") << QByteArray("https") << true;
        QTest::newRow("same host: https to https")
            << same << QByteArray("https") << QByteArray("https") << true;
        // The host is the same, but the step from TLS to plain HTTP alone gets the redirect
        // refused. The last two rows show that AnyWeb refuses it too.
        QTest::newRow("same host: https to http")
            << same << QByteArray("https") << QByteArray("http") << false;
        QTest::newRow("same host: to another host")
            << same << QByteArray("http") << QByteArray("other http") << false;
        QTest::newRow("same host: to another host's https")
            << same << QByteArray("http") << QByteArray("other https") << false;
        QTest::newRow("any: http to another host")
            << any << QByteArray("http") << QByteArray("other http") << true;
        QTest::newRow("any: http to another host's https")
            << any << QByteArray("http") << QByteArray("other https") << true;
        QTest::newRow("any: https to another host's https")
            << any << QByteArray("https") << QByteArray("other https") << true;
        QTest::newRow("any: https to another host's http")
            << any << QByteArray("https") << QByteArray("other http") << false;
        QTest::newRow("any: https to http")
            << any << QByteArray("https") << QByteArray("http") << false;
    }
    void redirectRules()
    {
        QFETCH(RedirectRule, rule);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, followed);
        // These have ports of their own, different from the plain server's. The followed "http to
        // https" row therefore shows that SameHost compares host names and not ports.
        ScriptedHttpServer tls;
        ScriptedHttpServer otherTls;
        QVERIFY(tls.listenTls());
        QVERIFY(otherTls.listenTls());
        const auto originOf = [&](const QByteArray& which) {
            if (which == "https")
                return tls.origin();
            if (which == "other http")
                return m_hosts.otherOrigin();
            if (which == "other https")
                return QStringLiteral("https://localhost:%1").arg(otherTls.port());
            return m_hosts.server().origin();
        };
        ScriptedHttpServer* source = from == "https" ? &tls : &m_hosts.server();
        ScriptedHttpServer* target = to == "https"         ? &tls
                                     : to == "other http"  ? &m_hosts.otherHost()
                                     : to == "other https" ? &otherTls
                                                           : &m_hosts.server();
        // Both ends are scripted before the fetch, and the target has a good answer even in the
        // refused rows, so a redirect followed by mistake would show as Ok.
        source->setAnswer("/old", ScriptedAnswer::redirect((originOf(to) + "/new").toLatin1()));
        target->setAnswer("/new", ScriptedAnswer::xml(Body));

        const FetchResult result = FetchNow(originOf(from) + "/old", rules(rule));
        QCOMPARE(result.outcome, followed ? FetchOutcome::Ok : FetchOutcome::RedirectRefused);
        QCOMPARE(result.body, followed ? Body : QByteArray());
        // Looks at the target's side as well: a refused redirect must not have reached it at all,
        // and a followed one asks exactly once.
        QCOMPARE(target->requestsTo("/new").size(), followed ? 1 : 0);
    }

    // Only where the rule says so: an error page is then the answer.
    void anyStatusWhenAsked()
    {
        m_hosts.server().setAnswer("/m", ScriptedAnswer::status_(500, Body));
        FetchRules r = rules();
        // With this left at its default, the same answer ends as HttpStatus with an empty body, as
        // the "HTTP 500 with a body" row shows.
        r.only2xx = false;
        const FetchResult result = FetchNow(m_hosts.url("/m"), r);
        QCOMPARE(result.outcome, FetchOutcome::Ok);
        QCOMPARE(result.httpStatus, 500);
        QCOMPARE(result.body, Body);
    }

    // What cannot be fetched is answered at once: nothing goes out, no event loop is entered.
    void cannotStart_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("empty") << QString();
        QTest::newRow("not a url") << QStringLiteral("not a url");
        QTest::newRow("relative") << QStringLiteral("/m?a=1");
        QTest::newRow("file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/m");
        QTest::newRow("data") << QStringLiteral("data:text/xml,<kelvo/>");
        // The scheme is acceptable here; the missing host alone makes it a bad URL.
        QTest::newRow("no host") << QStringLiteral("http:///m");
    }
    void cannotStart()
    {
        QFETCH(QString, target);
        Fetcher fetcher;
        std::optional<FetchResult> result;
        fetcher.start(target, rules(), [&](const FetchResult& r) { result = r; });
        // No event loop runs between start() and this line, so the callback must have been called
        // from within start() itself.
        QVERIFY(result);
        QCOMPARE(result->outcome, FetchOutcome::BadUrl);
        QVERIFY(!fetcher.busy());
        QVERIFY(m_hosts.server().requests().isEmpty());
    }

    // One result per start, never one for a download that was cancelled by a new start or by
    // the fetcher's end.
    void oneResultPerDownload()
    {
        ScriptedAnswer slow = ScriptedAnswer::xml("first");
        // Long enough to be overtaken by the second download, but below the 400 ms time-out, so
        // without a cancel it would end as a normal result.
        slow.delayMs = 200;
        m_hosts.server().setAnswer("/first", slow);
        m_hosts.server().setAnswer("/second", ScriptedAnswer::xml("second"));
        QList<QByteArray> bodies;
        auto fetcher = std::make_unique<Fetcher>();
        fetcher->start(m_hosts.url("/first"), rules(),
                       [&](const FetchResult& r) { bodies << "1:" + r.body; });
        // Waits until the server has seen the request, so that the next start cancels a download
        // under way and not one still unsent.
        QTRY_COMPARE(m_hosts.server().requests().size(), 1);
        fetcher->start(m_hosts.url("/second"), rules(),
                       [&](const FetchResult& r) { bodies << "2:" + r.body; });
        QTRY_COMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first(), QByteArray("2:second"));
        QVERIFY(!fetcher->busy());

        fetcher->start(m_hosts.url("/first"), rules(),
                       [&](const FetchResult& r) { bodies << "3:" + r.body; });
        // Counts all requests so far: "/first", "/second" and "/first" again. Only then is the
        // fetcher destroyed, in the middle of its download.
        QTRY_COMPARE(m_hosts.server().requests().size(), 3);
        fetcher.reset();
        QTest::qWait(400); // past the slow answer: a stray result would land here
        // Covers both cancels: neither the first callback nor the third may have added anything to
        // the one result of the second.
        QCOMPARE(bodies.size(), 1);
    }

    // A result may start the next download, or end the fetcher itself.
    void resultMayStartTheNextOrEndTheFetcher()
    {
        m_hosts.server().setDefaultAnswer(ScriptedAnswer::xml(Body));
        auto* fetcher = new Fetcher;
        // Becomes null when the fetcher is destroyed, which lets the test wait for a deletion that
        // happens inside a callback.
        QPointer<Fetcher> alive(fetcher);
        int results = 0;
        fetcher->start(m_hosts.url("/a"), rules(), [&](const FetchResult& first) {
            ++results;
            QCOMPARE(first.outcome, FetchOutcome::Ok);
            fetcher->start(m_hosts.url("/b"), rules(), [&](const FetchResult&) {
                ++results;
                // Deletes the fetcher while it is delivering a result. The fetcher must therefore
                // not touch its own members once the callback has been called.
                delete fetcher;
            });
        });
        QTRY_VERIFY(!alive);
        QCOMPARE(results, 2);
        QCOMPARE(m_hosts.server().requests().size(), 2);
    }

    // Kept for the run and sent back to the host that set them only, where the rule asks.
    void cookiesStayWithTheirHost()
    {
        ScriptedAnswer set = ScriptedAnswer::xml(Body);
        set.extraHeaders = {{"Set-Cookie", "session=s1; Path=/"},
                            {"Set-Cookie", "theme=dark; Path=/"}};
        m_hosts.server().setAnswer("/set", set);
        ScriptedAnswer ignored = ScriptedAnswer::xml(Body);
        ignored.extraHeaders = {{"Set-Cookie", "unasked=u1; Path=/"}};
        m_hosts.server().setAnswer("/ignored", ignored);
        m_hosts.server().setDefaultAnswer(ScriptedAnswer::xml(Body));
        m_hosts.otherHost().setDefaultAnswer(ScriptedAnswer::xml(Body));
        FetchRules keep = rules();
        keep.cookies = true;

        // The order matters. The unasked cookie is offered first, so that it would show up in
        // "/next" if it had been stored; "/without" comes after "/set", when there are cookies
        // that could be sent.
        QCOMPARE(FetchNow(m_hosts.url("/ignored"), rules()).outcome, FetchOutcome::Ok);
        QCOMPARE(FetchNow(m_hosts.url("/set"), keep).outcome, FetchOutcome::Ok);
        QCOMPARE(FetchNow(m_hosts.url("/next"), keep).outcome, FetchOutcome::Ok);
        QCOMPARE(FetchNow(m_hosts.url("/without"), rules()).outcome, FetchOutcome::Ok);
        const QString other = m_hosts.otherOrigin() + "/next";
        QCOMPARE(FetchNow(other, keep).outcome, FetchOutcome::Ok);

        // The order of cookies in the header is not part of the rule, so they are split, trimmed
        // and sorted before comparing. The exact list also proves that "unasked" was not kept.
        QList<QByteArray> sent =
            m_hosts.server().requestsTo("/next").first().headers.value("cookie").split(';');
        for (QByteArray& c : sent)
            c = c.trimmed();
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, QList<QByteArray>({"session=s1", "theme=dark"}));
        QVERIFY(!m_hosts.server().requestsTo("/without").first().headers.contains("cookie"));
        QVERIFY(!m_hosts.otherHost().requests().first().headers.contains("cookie"));
    }

    // A fetch on another thread gets a manager of that thread (one serves only its own).
    void fetchOnAnotherThread()
    {
        m_hosts.server().setAnswer("/m", ScriptedAnswer::xml(Body));
        // Built here, so the other thread works with a finished string and does not reach into the
        // servers.
        const QString target = m_hosts.url("/m");
        FetchResult result;
        std::unique_ptr<QThread> thread(
            QThread::create([&] { result = FetchNow(target, rules()); }));
        thread->start();
        // The server answers on this thread: keep its loop running until the other is done.
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 5000);
        // Joins the thread before its result is read and before the QThread object is destroyed.
        thread->wait();
        QCOMPARE(result.outcome, FetchOutcome::Ok);
        QCOMPARE(result.body, Body);
    }
};

// Creates the application object, which the sockets and the waiting in these tests depend on.
QTEST_MAIN(TestFetch)
#include "tst_fetch.moc"
