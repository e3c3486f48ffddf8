/*
 * Tests XmlDocument in two ways: by handing text to loadXml, and by letting load fetch scripted
 * answers from local HTTP and TLS servers, then reading the result back through node paths. The
 * data-driven tests come in pairs, where the function ending in _data fills a table and its
 * partner runs once per row, fetching columns by name. The load limits are static and so outlive
 * each document, which is why init and cleanup both reset them around each run, along with
 * starting and stopping the servers.
 */
#include "service/XmlDocument.h"

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/ServerPair.h"
#include "tests/support/TestCertificate.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace {

const QByteArray OkBody = R"(<?xml version="1.0"?><kelvo returncode="0"><ok>yes</ok></kelvo>)";

} // namespace

// Lets the enum travel inside a QVariant, which the status column of load_data and its QFETCH rely
// on. It has to stand at global scope, before the first use.
Q_DECLARE_METATYPE(XmlDocument::LoadStatus)

class TestXmlDocument final : public QObject
{
    Q_OBJECT
private:
    fixture::ServerPair m_hosts;

private slots:
    // Runs once, before the first test, so the certificate is already trusted when the https rows
    // of load connect.
    void initTestCase() { fixture::trustTestCertificate(); }
    void init()
    {
        XmlDocument::resetLoadLimits();
        QVERIFY(m_hosts.start());
    }
    void cleanup()
    {
        // Qt Test calls cleanup even when a check has failed and returned early, so the small
        // limits set by a load row do not leak into the next test.
        m_hosts.stop();
        XmlDocument::resetLoadLimits();
    }

    void typedValues_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("path");
        // Kept apart from the value because an empty attribute and a missing one both read as "";
        // only this column tells them apart.
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("value");
        const QByteArray doc = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                               R"(<kelvo returncode="0" empty="">)"
                               R"(<account><id>guest</id><password></password></account>)"
                               R"(<user id=" 7.5 "/>)"
                               R"(<t>Fish &amp; <b>chips</b><![CDATA[ <raw> ]]>&#233;</t>)"
                               R"(</kelvo>)";
        QTest::newRow("attribute") << doc << "kelvo/@returncode" << true << "0";
        // The value looks like a number with blanks around it, so trimming or numeric conversion
        // would show up here.
        QTest::newRow("attribute kept as written") << doc << "kelvo/user/@id" << true << " 7.5 ";
        QTest::newRow("empty attribute") << doc << "kelvo/@empty" << true << "";
        QTest::newRow("missing attribute") << doc << "kelvo/@nothing" << false << "";
        QTest::newRow("element text") << doc << "kelvo/account/id" << true << "guest";
        QTest::newRow("empty element") << doc << "kelvo/account/password" << true << "";
        QTest::newRow("missing element") << doc << "kelvo/account/name" << false << "";
        // The text of all descendants is joined in order: "Fish & " + "chips" + " <raw> " + the
        // character 233, which is U+00E9. The CDATA part keeps its angle brackets as text.
        QTest::newRow("text content of mixed element")
            << doc << "kelvo/t" << true << QStringLiteral("Fish & chips <raw> \u00e9");
        QTest::newRow("wrong root") << doc << "other/@returncode" << false << "";
        // A malformed path, like the valid expression below that yields a number, must give a null
        // node.
        QTest::newRow("not a path") << doc << "kelvo/[[" << false << "";
        QTest::newRow("not a node set") << doc << "1+1" << false << "";
    }
    void typedValues()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, path);
        QFETCH(bool, found);
        QFETCH(QString, value);
        XmlDocument d;
        QVERIFY(d.loadXml(xml));
        const XmlNode node = d.selectSingleNode(path);
        QCOMPARE(!node.isNull(), found);
        // Also runs on the null node of the not-found rows, so reading a null node must give an
        // empty string.
        QCOMPARE(node.typedValue(), value);
    }

    void nodeListInDocumentOrder()
    {
        XmlDocument d;
        // The ids 3, 1, 2 are out of numeric order, so a sorted list would fail, and the location
        // with id 99 sits one level deeper, so a search through all descendants would find four
        // nodes instead of three.
        QVERIFY(d.loadXml(R"(<kelvo><locations><location><id>3</id></location>)"
                          R"(<other><location><id>99</id></location></other>)"
                          R"(<location><id>1</id></location><location><id>2</id></location>)"
                          R"(</locations></kelvo>)"));
        const XmlNodeList nodes = d.selectNodes(QStringLiteral("kelvo/locations/location"));
        QCOMPARE(nodes.length(), 3);
        QStringList ids;
        for (int i = 0; i < nodes.length(); ++i)
            ids << nodes.item(i).selectSingleNode(QStringLiteral("id")).typedValue();
        QCOMPARE(ids, QStringList({"3", "1", "2"}));
        // With three nodes the valid indexes are 0 to 2; one past the end and a negative index
        // both give a null node.
        QVERIFY(nodes.item(3).isNull());
        QVERIFY(nodes.item(-1).isNull());
        QCOMPARE(d.selectNodes(QStringLiteral("kelvo/none")).length(), 0);
        // An attribute has no children; a node outlives the list and path it came from.
        XmlNode id = d.selectNodes(QStringLiteral("kelvo/locations/location/id")).item(1);
        QCOMPARE(id.typedValue(), QStringLiteral("1"));
        QVERIFY(d.selectSingleNode(QStringLiteral("kelvo/@x")).selectSingleNode("id").isNull());
    }

    void notXmlLeavesNoRoot_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("html") << QByteArray("<html><body>502 Bad Gateway</body>");
        QTest::newRow("plain text") << QByteArray("returncode=0");
        // The first root is complete and reports returncode 0, so a reader that stopped at its end
        // would take this for a good answer. The next row probes the same with trailing text.
        QTest::newRow("two roots") << QByteArray("<kelvo returncode=\"0\"/><kelvo/>");
        QTest::newRow("text after the root") << QByteArray("<kelvo returncode=\"0\"/>trailing");
        QTest::newRow("unclosed root") << QByteArray("<kelvo returncode=\"0\"><a></a>");
    }
    void notXmlLeavesNoRoot()
    {
        QFETCH(QByteArray, text);
        XmlDocument d;
        // A good document goes in first, so the checks below prove that a failed load clears the
        // old content; on a fresh object they would hold anyway.
        QVERIFY(d.loadXml(OkBody));
        QVERIFY(!d.loadXml(text));
        QVERIFY(!d.hasRoot());
        QCOMPARE(d.loadStatus(), XmlDocument::LoadStatus::NotXml);
        QVERIFY(d.selectSingleNode(QStringLiteral("kelvo/@returncode")).isNull());
    }

    // Entities declared in a DOCTYPE are never expanded: no exponential growth, no file read.
    void doctypeEntitiesStayUnexpanded()
    {
        QByteArray xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kelvo [\n"
                         "<!ENTITY file SYSTEM \"file:///etc/hostname\">\n"
                         "<!ENTITY zero \"0\">\n"
                         "<!ENTITY l0 \"lol\">\n";
        // Each level refers ten times to the one before, so l1 stands for 10 copies of "lol" and
        // l9 for 10^9 copies, about 3 GB of text if expanded.
        for (int i = 1; i < 10; ++i) {
            xml += "<!ENTITY l" + QByteArray::number(i) + " \"";
            for (int k = 0; k < 10; ++k)
                xml += "&l" + QByteArray::number(i - 1) + ";";
            xml += "\">\n";
        }
        xml += "]>\n<kelvo returncode=\"&zero;\"><a>&l9;</a><b>&file;</b></kelvo>";
        XmlDocument d;
        // The DOCTYPE alone does not make the text unacceptable: loading succeeds and the
        // references stay as literal text.
        QVERIFY(d.loadXml(xml));
        QCOMPARE(d.selectSingleNode(QStringLiteral("kelvo/@returncode")).typedValue(),
                 QStringLiteral("&zero;"));
        QCOMPARE(d.selectSingleNode(QStringLiteral("kelvo/a")).typedValue(),
                 QStringLiteral("&l9;"));
        QCOMPARE(d.selectSingleNode(QStringLiteral("kelvo/b")).typedValue(),
                 QStringLiteral("&file;"));
    }

    void deepNestingIsHarmless()
    {
        // One stack frame per level would be needed by recursive parsing, text gathering or
        // destruction, and the test passes through all three: loadXml, typedValue on the outermost
        // element, and the end of d's scope.
        const int depth = 200000;
        const QByteArray xml =
            QByteArray("<a>").repeated(depth) + "x" + QByteArray("</a>").repeated(depth);
        XmlDocument d;
        QVERIFY(d.loadXml(xml));
        QCOMPARE(d.selectSingleNode(QStringLiteral("a")).typedValue(), QStringLiteral("x"));
    }

    // The service's own rules over the shared fetch (whose hostile servers tst_fetch shows):
    // 32 MiB, redirects within the origin, only 2xx, and how each failure reads.
    void load_data()
    {
        // The mode is a keyword that load() compares as a whole, by prefix and by suffix, so a new
        // row's wording must not match another row's test by accident.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<XmlDocument::LoadStatus>("status");
        using S = XmlDocument::LoadStatus;
        QTest::newRow("answer") << QByteArray("ok") << S::Ok;
        // The body is valid XML with returncode 0, so the HTTP status alone must make the load
        // fail.
        QTest::newRow("HTTP 500 with a good body") << QByteArray("500") << S::HttpStatus;
        QTest::newRow("HTML body") << QByteArray("html") << S::NotXml;
        QTest::newRow("connection refused") << QByteArray("refused") << S::NetworkError;
        QTest::newRow("never answers") << QByteArray("hang") << S::TimedOut;
        QTest::newRow("too large") << QByteArray("large") << S::TooLarge;
        QTest::newRow("32 MiB") << QByteArray("32 MiB") << S::Ok;
        QTest::newRow("past 32 MiB") << QByteArray("past 32 MiB") << S::TooLarge;
        QTest::newRow("redirect to same host") << QByteArray("redirect same") << S::Ok;
        QTest::newRow("redirect to another host")
            << QByteArray("redirect host") << S::RedirectRefused;
        QTest::newRow("redirect from http to https on the host")
            << QByteArray("redirect to https") << S::Ok;
        QTest::newRow("redirect from https to http on the host")
            << QByteArray("redirect to http") << S::RedirectRefused;
        QTest::newRow("file URL") << QByteArray("file") << S::BadUrl;
    }
    void load()
    {
        QFETCH(QByteArray, mode);
        QFETCH(XmlDocument::LoadStatus, status);
        const QByteArray path = "/svc/m";
        QString target = m_hosts.url(path + "?a=1");
        const int cap = 4096;
        // True for both "32 MiB" and "past 32 MiB", which test the built-in limit that init
        // restored. The other rows use small limits, so the hanging and oversized answers end
        // quickly.
        const bool defaultCap = mode.endsWith("32 MiB");
        if (!defaultCap)
            XmlDocument::setLoadLimits(400, cap);

        // The "ok" row serves this answer unchanged; the branches below alter it, replace it or
        // point the target elsewhere.
        ScriptedAnswer a = ScriptedAnswer::xml(OkBody);
        ScriptedHttpServer tls; // the same host's https
        // The prefix matches "redirect to https" as well, so the TLS server listens for both
        // scheme changes.
        if (mode.startsWith("redirect to http"))
            QVERIFY(tls.listenTls());
        if (mode == "500") {
            a.status = 500;
        } else if (mode == "html") {
            a.body = "<html><p>oops</html>";
        } else if (mode == "refused") {
            target =
                QStringLiteral("http://127.0.0.1:%1/svc/m").arg(ScriptedHttpServer::closedPort());
        } else if (mode == "hang") {
            a.hang = true;
        } else if (mode == "large" || defaultCap) {
            const QByteArray head = R"(<kelvo returncode="0"><pad>)";
            const QByteArray tail = "</pad></kelvo>";
            const qsizetype size = defaultCap ? qsizetype(32) * 1024 * 1024 : cap;
            const qsizetype past = mode == "32 MiB" ? 0 : 1;
            // Pads the document to an exact length. For "large" the head is 27 bytes and the tail
            // 14, so 4096 + 1 - 27 - 14 = 4056 fill bytes give 4097 in total, one over the limit.
            // "32 MiB" lands exactly on its limit, which must still be accepted.
            a.body = head + QByteArray(size + past - head.size() - tail.size(), 'x') + tail;
        } else if (mode == "redirect same") {
            m_hosts.server().setAnswer("/elsewhere", ScriptedAnswer::xml(OkBody));
            a = ScriptedAnswer::redirect("/elsewhere");
        } else if (mode == "redirect host") {
            // The other host has a good answer ready, so a redirect that was followed would load
            // successfully and fail the row.
            m_hosts.otherHost().setAnswer(path, ScriptedAnswer::xml(OkBody));
            a = ScriptedAnswer::redirect((m_hosts.otherOrigin() + "/svc/m").toLatin1());
        } else if (mode == "redirect to https") {
            tls.setAnswer(path, ScriptedAnswer::xml(OkBody));
            a = ScriptedAnswer::redirect((tls.origin() + path).toLatin1());
        } else if (mode == "redirect to http") {
            target = tls.origin() + path;
            tls.setAnswer(path, ScriptedAnswer::redirect((m_hosts.url(path)).toLatin1()));
        } else if (mode == "file") {
            target = QStringLiteral("file:///etc/hostname");
        }
        // In the "redirect to http" row this leaves a good answer at the plain http address, so
        // following the downgrade would be noticed.
        m_hosts.server().setAnswer(path, a);

        XmlDocument d;
        d.setAsync(false);
        QElapsedTimer t;
        t.start();
        const bool ok = d.load(target);
        QCOMPARE(d.loadStatus(), status);
        QCOMPARE(ok, status == XmlDocument::LoadStatus::Ok);
        QCOMPARE(d.hasRoot(), ok);
        QCOMPARE(d.selectSingleNode(QStringLiteral("kelvo/@returncode")).isNull(), !ok);
        // Only failures are timed, and 4000 ms leaves ample room above the limit of 400.
        QVERIFY2(ok || t.elapsed() < 4000, "a failed load must end within its time-out");
        // Checked for every row: a refused redirect must be stopped before a request goes out, not
        // after the answer arrives.
        QVERIFY(m_hosts.otherHost().requests().isEmpty());
    }

    void loadSendsTheTargetAsWritten()
    {
        m_hosts.server().setDefaultAnswer(ScriptedAnswer::xml(OkBody));
        // The password decodes to "a&b=c+d%e f". Sending it decoded would turn its & into a
        // parameter separator, so the escapes have to reach the server untouched.
        const QByteArray raw =
            "/KelvoLocationService/location.asmx/logon?username=&password=a%26b%3Dc%2Bd%25e%20f"
            "&latitude=-122.8618&x=~._-&system=Ulvane!";
        XmlDocument d;
        QVERIFY(d.load(m_hosts.url(raw)));
        QCOMPARE(m_hosts.server().requests().size(), 1);
        QCOMPARE(m_hosts.server().requests().first().method, QByteArray("GET"));
        QCOMPARE(m_hosts.server().requests().first().target, raw);
    }

    // Other timers keep running while a load waits: the window keeps painting.
    void timersRunDuringLoad()
    {
        ScriptedAnswer a = ScriptedAnswer::xml(OkBody);
        a.delayMs = 300;
        m_hosts.server().setAnswer("/slow", a);
        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start();
        XmlDocument d;
        QVERIFY(d.load(m_hosts.url("/slow")));
        // A tick every 20 ms over a 300 ms delay allows about 15, but one is enough to show the
        // event loop ran, and a slow machine does not fail the test.
        QVERIFY(ticks > 0);
    }

    void reloadReplacesTheDocument()
    {
        m_hosts.server().enqueueAnswer("/m", ScriptedAnswer::xml(OkBody));
        // Queued second for the same path, so the reload gets it. Its body is as good as the
        // first, so only the status can cause the failure.
        m_hosts.server().enqueueAnswer("/m", ScriptedAnswer::status_(500, OkBody));
        XmlDocument d;
        QVERIFY(d.load(m_hosts.url("/m")));
        // Taken before the reload, so it refers to content that d itself gives up below.
        const XmlNode kept = d.selectSingleNode(QStringLiteral("kelvo/ok"));
        QVERIFY(!d.load(m_hosts.url("/m")));
        QCOMPARE(d.httpStatus(), 500);
        QVERIFY(!d.hasRoot());
        QCOMPARE(kept.typedValue(), QStringLiteral("yes")); // a node keeps its own document
    }
};

// Supplies main with an application object, which the timers and network loads need. The moc
// include below is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestXmlDocument)
#include "tst_xmldocument.moc"
