/*
 * Runs the service calls (guest logon, request building, answer checking, the location queries)
 * against scripted HTTP servers on this machine. A test scripts an answer for each path, calls a
 * function of Globals, then compares its result, the requests the server recorded and the messages
 * meant for the user. The state under test lives in Globals and outlasts a test, so init() resets
 * it before each row. A query logs on by itself while LogonDone is 0; tests that are not about the
 * logon set it to -1 first and so script only their own path.
 */
#include "service/KelvoService.h"
#include "service/LocationCollection.h"
#include "service/XmlDocument.h"

#include "alerts/RoadRule.h"
#include "common/DateTime.h"
#include "common/Message.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/Seams.h"
#include "tests/support/ServerPair.h"

#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

// One data table has whole answers as a column, which requires the type to be known to QVariant.
Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

// Has to agree with what ServiceBaseURLFor() appends to an origin, or no scripted answer would be
// found. baseUrlForOrigin() checks that form on its own.
const QByteArray Base = "/KelvoLocationService/location.asmx/";
const QByteArray GuestPath = Base + "GetGuestAccount";
const QByteArray LogonPath = Base + "logon";
const QByteArray ListPath = Base + "GetLocationsByGroup";
const QByteArray NearPath = Base + "FindNear";

// Wraps content in the envelope of the service. The content goes in as it is, so it must already
// be well-formed XML. The code is text and not a number, so that "02" can be sent as well as "2".
ScriptedAnswer kelvo(const QByteArray& content, const QByteArray& code = "0")
{
    return ScriptedAnswer::xml("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvo returncode=\"" +
                               code + "\">" + content + "</kelvo>");
}

// The title feeds four elements, so one word identifies a site in each of them: "A" gives "About
// A", "A", a picture ending in A.jpg and "kind A". It must already be escaped for XML. Mind the
// parameter order: distance comes before latitude and longitude, although the elements are written
// the other way round.
QByteArray location(const QByteArray& id, const QByteArray& title,
                    const QByteArray& distance = "120", const QByteArray& latitude = "45.48465",
                    const QByteArray& longitude = "-122.8618")
{
    return "<location><id>" + id + "</id><latitude>" + latitude + "</latitude><longitude>" +
           longitude + "</longitude><description>About " + title + "</description><title>" + title +
           "</title><imagename>http://pictures.example/" + title + ".jpg</imagename><distance>" +
           distance + "</distance><devkeys>kind " + title + "</devkeys></location>";
}

// With no items this still gives an empty <locations> element, which is a different case from an
// answer without that element.
QByteArray locations(const QByteArray& items)
{
    return "<locations>" + items + "</locations>";
}

// A Qt message handler is a plain function without any context, so what it needs has to be
// reachable from here.
QtMessageHandler g_previousHandler = nullptr;
QStringList* g_log = nullptr;

// Notes each text while a test has set a list, and passes the message on, so that the test output
// does not lose it.
void logRecorder(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (g_log)
        g_log->append(text);
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

class TestKelvoService final : public QObject
{
    Q_OBJECT
private:
    fixture::ServerPair m_hosts;
    QTemporaryDir m_config;
    fixture::ScopedMessages m_messages; // for the whole run

    // Gives the target of the one request to this path. A QCOMPARE cannot be used in a function
    // with a return value, so a count other than one gives a text that no target equals, and the
    // caller's comparison fails, for none as for two.
    QByteArray onlyTargetTo(const QByteArray& path) const
    {
        const auto requests = m_hosts.server().requestsTo(path);
        return requests.size() == 1 ? requests.first().target : QByteArray("<not one request>");
    }
    // The password is put into the XML unescaped, so it must not contain markup characters; a test
    // that needs those builds its own answer.
    void answerLogon(const QByteArray& password = "pw", const QByteArray& userId = "42")
    {
        m_hosts.server().setAnswer(GuestPath, kelvo("<account><id>guest7</id><password>" +
                                                    password + "</password></account>"));
        m_hosts.server().setAnswer(LogonPath, kelvo("<user id=\"" + userId + "\"/>"));
    }
    // Both steps fail, since a failed guest account alone does not stop the logon from being
    // tried.
    void failLogon()
    {
        m_hosts.server().setAnswer(GuestPath, kelvo({}, "1"));
        m_hosts.server().setAnswer(LogonPath, kelvo({}, "1"));
    }
    // A null string removes the setting, while an empty one that is not null would store an empty
    // password. init() passes a null one, which brings the built-in fallback back into force.
    static void setFallbackPassword(const QString& value)
    {
        QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                    QStringLiteral("Ulvane"));
        if (value.isNull())
            s.remove(QStringLiteral("Service/FallbackPassword"));
        else
            s.setValue(QStringLiteral("Service/FallbackPassword"), value);
        s.sync();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // On Unix QSettings keeps user settings below this directory. It must be set before the
        // first QSettings is created, which happens in init(); otherwise the tests would read and
        // change the settings of whoever runs them.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    }

    // Runs before each data row. The servers must be up before the base URL is built, because the
    // origin contains their port.
    void init()
    {
        QVERIFY(m_hosts.start());
        m_messages.texts.clear();
        // Some tests shorten the limits for all documents; this undoes it for the next one.
        XmlDocument::resetLoadLimits();
        setFallbackPassword({});

        Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(m_hosts.server().origin());
        // 0 means that no logon has been tried in this run, -1 that one has, whether or not it
        // succeeded.
        Globals::LogonDone = 0;
        Globals::LogonUserID = 0;
        Globals::GuestAccountName.clear();
        Globals::GuestPassword.clear();
        Globals::LogonRenewalDue = 0;
        Globals::LastLogonAttempt = 0.0;
        Globals::LocationList.reset();
        Globals::SimulatedLocation.reset();
    }
    void cleanup() { m_hosts.stop(); }

    void baseUrlForOrigin()
    {
        // The origin comes without a slash at its end and the result has one, since the name of
        // the service function is appended to it directly.
        QCOMPARE(Globals::ServiceBaseURLFor(QStringLiteral("http://127.0.0.1:8765")),
                 QStringLiteral("http://127.0.0.1:8765/KelvoLocationService/location.asmx/"));
    }

    // ---- request URLs -----------------------------------------------------------------------

    void urlBeforeLogon()
    {
        // CallService() does not log on by itself, so this single answer is enough.
        m_hosts.server().setAnswer(GuestPath, kelvo({}));
        XmlDocument doc;
        // -1 stands for success and 0 for failure throughout these calls.
        QCOMPARE(Globals::CallService(doc, QStringLiteral("GetGuestAccount"), QString()),
                 int16_t(-1));
        // The system parameter is appended with its "&" to whatever parameters there are. With
        // none, "?" is directly followed by "&".
        QCOMPARE(onlyTargetTo(GuestPath), GuestPath + "?&system=Ulvane!");
    }

    // A single LoadLocationList() makes all three calls. The values move along the chain: account
    // and password from the first answer go into the logon, the user id from the second goes into
    // the list request together with the same password.
    void urlAfterLogon()
    {
        answerLogon("pw", "42");
        m_hosts.server().setAnswer(ListPath, kelvo(locations({})));
        Globals::LoadLocationList();
        QCOMPARE(onlyTargetTo(GuestPath), GuestPath + "?&system=Ulvane!");
        QCOMPARE(onlyTargetTo(LogonPath),
                 LogonPath + "?username=guest7&password=pw&system=Ulvane!");
        QCOMPARE(onlyTargetTo(ListPath),
                 ListPath + "?groupid=2&userid=42&password=pw&system=Ulvane!");
        QVERIFY(m_messages.texts.isEmpty());
    }

    // A failed logon does not hold the query back: it goes out with user id 0 and an empty
    // password. The attempt counts as done, so LogonDone is -1 while LogonUserID stays 0.
    void urlAfterFailedLogon()
    {
        failLogon();
        m_hosts.server().setAnswer(NearPath, kelvo(locations({})));
        QVERIFY(!Globals::FindNearLocation(45.48465f, -122.8618f));
        QCOMPARE(onlyTargetTo(LogonPath), LogonPath + "?username=&password=&system=Ulvane!");
        QCOMPARE(onlyTargetTo(NearPath),
                 NearPath + "?latitude=45.48465&longitude=-122.8618&feet=1000&groupid=2"
                            "&userid=0&password=&system=Ulvane!");
        // One message for each failed step, in the order of the steps. That the query found no
        // site adds none.
        QCOMPARE(m_messages.texts, QStringList({"Unable to get Kelvo guest account info",
                                                "Unable to logon guest account"}));
        QCOMPARE(Globals::LogonDone, int16_t(-1));
        QCOMPARE(Globals::LogonUserID, int16_t(0));
    }

    // The lowest 16-bit value must reach the URL with its sign. The coordinates show the number
    // format: -34.5 without padding and 0 without a decimal point.
    void urlWithNegativeUserId()
    {
        Globals::LogonDone = -1;
        Globals::LogonUserID = -32768;
        Globals::GuestPassword = QStringLiteral("mirol");
        m_hosts.server().setAnswer(NearPath, kelvo({}));
        QVERIFY(!Globals::FindNearLocation(-34.5f, 0.0f));
        QCOMPARE(onlyTargetTo(NearPath), NearPath +
                                             "?latitude=-34.5&longitude=0&feet=1000&groupid=2"
                                             "&userid=-32768&password=mirol&system=Ulvane!");
    }

    // Outside values are percent-encoded, so a password cannot add or change parameters, and
    // a peer that decodes its query string reads the values as they were.
    void outsideValuesArePercentEncoded()
    {
        // Holds the characters that would do damage in a query string: "&" and "=" would start a
        // new parameter, "+" may be read as a blank, "%" as the start of an escape. The last
        // letter is outside ASCII and becomes two bytes of UTF-8, C3 A9.
        const QString password = QStringLiteral("a&system=x+y%z =\u00e9");
        const QByteArray encoded = "a%26system%3Dx%2By%25z%20%3D%C3%A9";
        // Escaped for XML here, so that the parser gives back the original text; the comparison of
        // GuestPassword below confirms this before the URLs are checked.
        m_hosts.server().setAnswer(GuestPath, kelvo("<account><id>guest user</id><password>" +
                                                    password.toHtmlEscaped().toUtf8() +
                                                    "</password></account>"));
        m_hosts.server().setAnswer(LogonPath, kelvo("<user id=\"9\"/>"));
        m_hosts.server().setAnswer(ListPath, kelvo(locations({})));
        Globals::LoadLocationList();

        QCOMPARE(Globals::GuestPassword, password);
        QCOMPARE(onlyTargetTo(LogonPath),
                 LogonPath + "?username=guest%20user&password=" + encoded + "&system=Ulvane!");
        QCOMPARE(onlyTargetTo(ListPath),
                 ListPath + "?groupid=2&userid=9&password=" + encoded + "&system=Ulvane!");

        const QUrlQuery query(
            QString::fromLatin1(m_hosts.server().requestsTo(ListPath).first().query));
        // These are groupid, userid, password and system. Had the "&" in the password gone out
        // bare, there would be five, two of them named system.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 4);
        QCOMPARE(query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), password);
        QCOMPARE(query.queryItemValue(QStringLiteral("system"), QUrl::FullyDecoded),
                 QStringLiteral("Ulvane!"));
    }

    // Provokes three kinds of failure with the password in the URL (no answer, HTTP 500,
    // connection refused), because a failure is where a URL might end up in the log.
    void passwordsNeverLogged()
    {
        const QString secret = QStringLiteral("s3cr3t-PW");
        QStringList log;
        // The list is set before the handler is installed, so no line is missed from the first
        // call on.
        g_log = &log;
        g_previousHandler = qInstallMessageHandler(logRecorder);
        // Keeps the wait for the hanging server short; init() restores the normal limits for the
        // next test.
        XmlDocument::setLoadLimits(300, 1024);
        Globals::LogonDone = -1;
        Globals::GuestPassword = secret;
        ScriptedAnswer hang;
        hang.hang = true;
        m_hosts.server().setAnswer(NearPath, hang);
        m_hosts.server().setAnswer(ListPath,
                                   ScriptedAnswer::status_(500, "<kelvo returncode=\"0\"/>"));
        QVERIFY(!Globals::FindNearLocation(1.0f, 2.0f));
        Globals::LoadLocationList();
        // Comes last, because from here on the scripted server is out of reach. The path does not
        // matter on a port where nobody listens.
        Globals::ServiceBaseURL =
            QStringLiteral("http://127.0.0.1:%1/x/").arg(ScriptedHttpServer::closedPort());
        QVERIFY(!Globals::FindNearLocation(1.0f, 2.0f));
        // The previous handler is back before the lines are checked, so what the checks print is
        // not recorded in turn.
        qInstallMessageHandler(g_previousHandler);
        g_log = nullptr;
        for (const QString& line : log)
            QVERIFY2(!line.contains(secret), qPrintable(line));
        for (const QString& m : m_messages.texts)
            QVERIFY(!m.contains(secret));
    }

    // ---- envelope ---------------------------------------------------------------------------

    void envelope_data()
    {
        // An answer counts only if the root element is named exactly "kelvo" and its returncode
        // attribute is exactly the text "0". The rows depart from that one point at a time; result
        // is what CallService() returns.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        const QByteArray ok = R"(<kelvo returncode="0"/>)";
        QTest::newRow("returncode 0") << QByteArray() << ok << -1;
        QTest::newRow("returncode 0 with content")
            << QByteArray() << QByteArray(R"(<kelvo returncode="0"><account/></kelvo>)") << -1;
        QTest::newRow("returncode 1")
            << QByteArray() << QByteArray(R"(<kelvo returncode="1"/>)") << 0;
        // Compared as text: "00", " 0" and "0 " have the value zero as numbers and still fail.
        QTest::newRow("returncode 00")
            << QByteArray() << QByteArray(R"(<kelvo returncode="00"/>)") << 0;
        QTest::newRow("returncode blank 0")
            << QByteArray() << QByteArray(R"(<kelvo returncode=" 0"/>)") << 0;
        QTest::newRow("returncode 0 blank")
            << QByteArray() << QByteArray(R"(<kelvo returncode="0 "/>)") << 0;
        QTest::newRow("returncode empty")
            << QByteArray() << QByteArray(R"(<kelvo returncode=""/>)") << 0;
        QTest::newRow("returncode missing") << QByteArray() << QByteArray("<kelvo/>") << 0;
        QTest::newRow("returncode as element")
            << QByteArray() << QByteArray("<kelvo><returncode>0</returncode></kelvo>") << 0;
        // The entity would expand to 0, yet the answer is turned down.
        QTest::newRow("returncode from an entity")
            << QByteArray()
            << QByteArray(R"(<!DOCTYPE kelvo [<!ENTITY z "0">]><kelvo returncode="&z;"/>)") << 0;
        // Differs from the good answer only in its capital K, as XML names are case-sensitive.
        QTest::newRow("wrong root")
            << QByteArray() << QByteArray(R"(<Kelvo returncode="0"/>)") << 0;
        QTest::newRow("nested kelvo")
            << QByteArray() << QByteArray(R"(<a><kelvo returncode="0"/></a>)") << 0;
        QTest::newRow("not XML") << QByteArray() << QByteArray("returncode=0") << 0;
        // From here on the body is a good one, so only the way it was delivered can be the reason
        // for the failure.
        QTest::newRow("HTTP 500") << QByteArray("500") << ok << 0;
        QTest::newRow("connection refused") << QByteArray("refused") << ok << 0;
        QTest::newRow("never answers") << QByteArray("hang") << ok << 0;
        QTest::newRow("oversized") << QByteArray("oversized") << ok << 0;
        QTest::newRow("redirect to another host") << QByteArray("redirect") << ok << 0;
    }
    void envelope()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        // The second limit lies well above the small bodies and below the 4096 blanks of the
        // "oversized" mode.
        XmlDocument::setLoadLimits(300, 2048);
        ScriptedAnswer answer = ScriptedAnswer::xml(body);
        if (mode == "500") {
            answer.status = 500;
        } else if (mode == "refused") {
            Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(
                QStringLiteral("http://127.0.0.1:%1").arg(ScriptedHttpServer::closedPort()));
        } else if (mode == "hang") {
            answer.hang = true;
        } else if (mode == "oversized") {
            // Well-formed and with returncode 0, so nothing but its size can make it fail.
            answer.body = R"(<kelvo returncode="0">)" + QByteArray(4096, ' ') + "</kelvo>";
        } else if (mode == "redirect") {
            // The other host would give a good answer, so the result can be 0 only if the redirect
            // is not followed. The check on its requests below shows that it was not even asked.
            m_hosts.otherHost().setAnswer(GuestPath, ScriptedAnswer::xml(body));
            answer = ScriptedAnswer::status_(302);
            answer.extraHeaders.append(
                {"Location", m_hosts.otherOrigin().toLatin1() + GuestPath + "?&system=Ulvane!"});
        }
        m_hosts.server().setAnswer(GuestPath, answer);

        XmlDocument doc;
        QCOMPARE(int(Globals::CallService(doc, QStringLiteral("GetGuestAccount"), QString())),
                 result);
        // CallService() reports failure through its result alone; the messages come from the
        // functions that call it. Nor does it touch the logon state, as the last check shows.
        QVERIFY(m_messages.texts.isEmpty());
        QVERIFY(m_hosts.otherHost().requests().isEmpty());
        QCOMPARE(Globals::LogonDone, int16_t(0));
    }

    // ---- guest logon ------------------------------------------------------------------------

    void logon_data()
    {
        // The account, password and userId columns are the values left in Globals after the logon;
        // logonQuery is the part of the logon request between "?" and the system parameter.
        QTest::addColumn<QByteArray>("guestAnswer");
        QTest::addColumn<QByteArray>("logonAnswer");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("userId");
        QTest::addColumn<QByteArray>("logonQuery");
        QTest::addColumn<QStringList>("messages");
        const QByteArray both = "<account><id>g1</id><password>pw</password></account>";
        const QString noLogon = QStringLiteral("Unable to logon guest account");
        const QString noGuest = QStringLiteral("Unable to get Kelvo guest account info");
        QTest::newRow("both given")
            << both << QByteArray(R"(<user id="31"/>)") << "g1"
            << "pw" << 31 << QByteArray("username=g1&password=pw") << QStringList();
        // The fallbacks stand in for elements that are absent. The next row has the elements but
        // leaves them empty, and then the empty values are used.
        QTest::newRow("neither given: fallbacks")
            << QByteArray() << QByteArray(R"(<user id="31"/>)") << "guest"
            << "mirol" << 31 << QByteArray("username=guest&password=mirol") << QStringList();
        QTest::newRow("empty elements: no fallback")
            << QByteArray("<account><id/><password></password></account>")
            << QByteArray(R"(<user id="31"/>)") << ""
            << "" << 31 << QByteArray("username=&password=") << QStringList();
        // Here too absent and unusable differ: without the attribute the id is 15 and the logon
        // counts as good, while an empty or unreadable one further down gives 0 and a message.
        QTest::newRow("no user id: 15")
            << both << QByteArray("<user/>") << "g1"
            << "pw" << 15 << QByteArray("username=g1&password=pw") << QStringList();
        // Halves go to the even neighbour, so 7.5 becomes 8 and 6.5 in the next row becomes 6.
        // Plain rounding up would give 7 there.
        QTest::newRow("user id 7.5 rounds to 8")
            << both << QByteArray(R"(<user id="7.5"/>)") << "g1"
            << "pw" << 8 << QByteArray("username=g1&password=pw") << QStringList();
        QTest::newRow("user id 6.5 rounds to 6")
            << both << QByteArray(R"(<user id="6.5"/>)") << "g1"
            << "pw" << 6 << QByteArray("username=g1&password=pw") << QStringList();
        QTest::newRow("user id -32768")
            << both << QByteArray(R"(<user id="-32768"/>)") << "g1"
            << "pw" << -32768 << QByteArray("username=g1&password=pw") << QStringList();
        QTest::newRow("user id not a number")
            << both << QByteArray(R"(<user id="abc"/>)") << "g1"
            << "pw" << 0 << QByteArray("username=g1&password=pw") << QStringList{noLogon};
        QTest::newRow("user id empty")
            << both << QByteArray(R"(<user id=""/>)") << "g1"
            << "pw" << 0 << QByteArray("username=g1&password=pw") << QStringList{noLogon};
        // 32767.5 rounds to 32768, one more than 16 bits can hold, so the logon fails instead of
        // wrapping round to a negative id.
        QTest::newRow("user id beyond 16 bits")
            << both << QByteArray(R"(<user id="32767.5"/>)") << "g1"
            << "pw" << 0 << QByteArray("username=g1&password=pw") << QStringList{noLogon};
        // The failed answer contains an id, which must not be used. The fallbacks do not apply
        // either: both values stay as init() left them, empty, and the logon is still tried with
        // them and succeeds.
        QTest::newRow("guest account fails")
            << QByteArray("<account><id>g1</id></account>") << QByteArray(R"(<user id="31"/>)")
            << ""
            << "" << 31 << QByteArray("username=&password=") << QStringList{noGuest};
        QTest::newRow("logon fails")
            << both << QByteArray(R"(<user id="31"/>)") << "g1"
            << "pw" << 0 << QByteArray("username=g1&password=pw") << QStringList{noLogon};
    }
    void logon()
    {
        QFETCH(QByteArray, guestAnswer);
        QFETCH(QByteArray, logonAnswer);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(int, userId);
        QFETCH(QByteArray, logonQuery);
        QFETCH(QStringList, messages);
        // The two rows in which a call fails are recognised by their names, so renaming a row
        // means changing the comparison below as well.
        const QByteArray tag = QTest::currentDataTag();
        m_hosts.server().setAnswer(GuestPath,
                                   kelvo(guestAnswer, tag == "guest account fails" ? "1" : "0"));
        m_hosts.server().setAnswer(LogonPath, kelvo(logonAnswer, tag == "logon fails" ? "1" : "0"));

        Globals::EnsureLogon();
        // Holds for the failing rows too: a logon that was tried is done.
        QCOMPARE(Globals::LogonDone, int16_t(-1));
        QCOMPARE(Globals::GuestAccountName, account);
        QCOMPARE(Globals::GuestPassword, password);
        QCOMPARE(int(Globals::LogonUserID), userId);
        QCOMPARE(onlyTargetTo(LogonPath), LogonPath + "?" + logonQuery + "&system=Ulvane!");
        QCOMPARE(m_messages.texts, messages);
    }

    // Only the password comes from the setting; the account name still falls back to "guest". The
    // setting replaces the "mirol" of the fallback row above, and the next init() removes it
    // again.
    void fallbackPasswordComesFromTheSetting()
    {
        setFallbackPassword(QStringLiteral("zebra"));
        m_hosts.server().setAnswer(GuestPath, kelvo({}));
        m_hosts.server().setAnswer(LogonPath, kelvo(R"(<user id="3"/>)"));
        Globals::EnsureLogon();
        QCOMPARE(Globals::GuestPassword, QStringLiteral("zebra"));
        QCOMPARE(onlyTargetTo(LogonPath),
                 LogonPath + "?username=guest&password=zebra&system=Ulvane!");
    }

    // Both arguments are passed in filled and must come back unchanged when the call fails. A
    // successful answer without the elements would have put the fallbacks there.
    void failedGuestAccountKeepsPreviousValues()
    {
        m_hosts.server().setAnswer(GuestPath, ScriptedAnswer::status_(503));
        QString account = QStringLiteral("kept");
        QString password = QStringLiteral("kept too");
        Globals::GetGuestAccountInfo(account, password);
        QCOMPARE(account, QStringLiteral("kept"));
        QCOMPARE(password, QStringLiteral("kept too"));
        QCOMPARE(m_messages.texts, QStringList{"Unable to get Kelvo guest account info"});
    }

    // Four calls need a logon here, and the first one fails it. The others must not try again: one
    // request for each logon step, against two for the near query, which is sent anew each time.
    void logonOncePerRun()
    {
        failLogon();
        m_hosts.server().setAnswer(NearPath, kelvo(locations(location("1", "A"))));
        m_hosts.server().setAnswer(ListPath, kelvo(locations(location("1", "A"))));
        QVERIFY(Globals::FindNearLocation(1.0f, 2.0f));
        QVERIFY(Globals::FindNearLocation(1.5f, 2.0f));
        Globals::LoadLocationList();
        Globals::EnsureLogon();
        QCOMPARE(m_hosts.server().requestsTo(GuestPath).size(), 1);
        QCOMPARE(m_hosts.server().requestsTo(LogonPath).size(), 1);
        QCOMPARE(m_hosts.server().requestsTo(NearPath).size(), 2);
        QCOMPARE(m_messages.texts.size(), 2); // each logon message once, none from the queries
    }

    void notLoggedOnAnswerAsksForANewLogon_data()
    {
        // Only returncode "2" in a proper answer asks for a new logon. As with "0", the text must
        // match exactly, so "02" does not count, and an answer with an HTTP error is not read for
        // its code.
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<bool>("renews");
        QTest::newRow("near: not logged on") << NearPath << kelvo({}, "2") << true;
        QTest::newRow("list: not logged on") << ListPath << kelvo({}, "2") << true;
        QTest::newRow("near: bad parameter") << NearPath << kelvo({}, "1") << false;
        QTest::newRow("near: code 02") << NearPath << kelvo({}, "02") << false;
        QTest::newRow("near: HTTP 500 whatever its body")
            << NearPath << ScriptedAnswer::status_(500, "<kelvo returncode=\"2\"/>") << false;
    }
    // Walks the renewal through its stages: nothing due, due but too early, carried out once a
    // minute has passed, and then no longer due. In the rows that do not renew, RenewLogon() must
    // give 0 at each stage.
    void notLoggedOnAnswerAsksForANewLogon()
    {
        QFETCH(QByteArray, path);
        QFETCH(ScriptedAnswer, answer);
        QFETCH(bool, renews);
        // The clock counts in days, so the 61 seconds further down are written as 61 / 86400.
        // EnsureLogon() below runs at this time, and the minute is measured from there.
        fixture::ScopedClock clock(46000.0);
        answerLogon("pw", "42");
        m_hosts.server().setAnswer(path, answer);
        Globals::EnsureLogon();
        QCOMPARE(Globals::RenewLogon(), int16_t(0)); // logged on, nothing answered yet
        if (path == NearPath)
            QVERIFY(!Globals::FindNearLocation(1.0f, 2.0f));
        else
            Globals::LoadLocationList();
        QCOMPARE(Globals::RenewLogon(), int16_t(0)); // within the minute of the logon

        clock.set(46000.0 + 61.0 / 86400.0);
        // New name, password and id, so that a renewal can be told from the first logon by the
        // values in Globals. If none takes place, 42 and "pw" remain.
        m_hosts.server().setAnswer(
            GuestPath, kelvo("<account><id>guest8</id><password>pw8</password></account>"));
        m_hosts.server().setAnswer(LogonPath, kelvo("<user id=\"43\"/>"));
        QCOMPARE(Globals::RenewLogon(), renews ? int16_t(-1) : int16_t(0));
        QCOMPARE(Globals::LogonUserID, renews ? int16_t(43) : int16_t(42));
        QCOMPARE(Globals::GuestPassword, renews ? QStringLiteral("pw8") : QStringLiteral("pw"));
        QCOMPARE(m_hosts.server().requestsTo(GuestPath).size(), renews ? 2 : 1);
        if (renews)
            QCOMPARE(m_hosts.server().requestsTo(GuestPath)[1].target,
                     GuestPath + "?&system=Ulvane!"); // no stale credentials
        // A whole day later the waiting time can no longer be the reason, so this shows that the
        // renewal has used up the request for it.
        clock.set(46000.0 + 1.0);
        QCOMPARE(Globals::RenewLogon(), int16_t(0)); // nothing due any more
        // Only logon messages are ruled out. The list rows may leave "Unable to load location
        // list", which contains neither word.
        QCOMPARE(
            m_messages.texts.filter("logon").size() + m_messages.texts.filter("account").size(), 0);
    }

    // A service that keeps its session in a cookie gets it back with every later call.
    void sessionCookieComesBack()
    {
        ScriptedAnswer guest = kelvo("<account><id>g1</id><password>pw</password></account>");
        // The cookie comes with the guest account, the first call of the run. The later calls send
        // back the name and value only, without Path and HttpOnly.
        guest.extraHeaders = {{"Set-Cookie", "SessionId=abc123; Path=/; HttpOnly"}};
        m_hosts.server().setAnswer(GuestPath, guest);
        m_hosts.server().setAnswer(LogonPath, kelvo(R"(<user id="31"/>)"));
        m_hosts.server().setAnswer(NearPath, kelvo(locations(location("1", "A"))));
        Globals::EnsureLogon();
        QVERIFY(Globals::FindNearLocation(1.0f, 2.0f));
        for (const QByteArray& path : {LogonPath, NearPath})
            QCOMPARE(m_hosts.server().requestsTo(path).first().headers.value("cookie"),
                     QByteArray("SessionId=abc123"));
        QVERIFY(m_messages.texts.isEmpty());
    }

    // ---- location queries -------------------------------------------------------------------

    void listInDocumentOrder()
    {
        Globals::LogonDone = -1;
        // The ids again end in a half and go to the even neighbour: 12.5 becomes 12 and 13.5
        // becomes 14. The "&amp;" in the second title must arrive as a plain "&".
        m_hosts.server().setAnswer(
            ListPath,
            kelvo(locations(location("12.5", "First", "7", "34.03651", "-81.13267") +
                            location("13.5", "Second &amp; more") + location("-3", "Third"))));
        Globals::LoadLocationList();
        QVERIFY(Globals::LocationList);
        QCOMPARE(Globals::LocationList->Count(), 3);
        const KelvoRecord first = Globals::LocationList->Item(1);
        QCOMPARE(first->ID(), int16_t(12));
        QCOMPARE(first->Latitude(), 34.03651f);
        QCOMPARE(first->Longitude(), -81.13267f);
        QCOMPARE(first->Title(), QStringLiteral("First"));
        QCOMPARE(first->Desc(), QStringLiteral("About First"));
        QCOMPARE(first->ImageURL(), QStringLiteral("http://pictures.example/First.jpg"));
        // The list answer's distance and kind are not read; the record keeps its defaults.
        QCOMPARE(first->Distance(), int16_t(0));
        QVERIFY(first->DevKeys().isEmpty());
        QCOMPARE(first->TimeViewed(), 0.0);
        QCOMPARE(Globals::LocationList->Item(2)->ID(), int16_t(14));
        QCOMPARE(Globals::LocationList->Item(2)->Title(), QStringLiteral("Second & more"));
        QCOMPARE(Globals::LocationList->Item(3)->ID(), int16_t(-3));
        QVERIFY(m_messages.texts.isEmpty());
    }

    // A reload replaces the list and its records; it does not write into the old ones. A record
    // someone still holds keeps its shifted longitude, and the new list starts again from the
    // values of the service.
    void reloadGivesNewRecords()
    {
        Globals::LogonDone = -1;
        m_hosts.server().setAnswer(ListPath,
                                   kelvo(locations(location("1", "A") + location("2", "B"))));
        Globals::LoadLocationList();
        Globals::SimulatedLocation = Globals::LocationList->Item(1);
        Globals::SimulatedLocation->setLongitude(Globals::SimulatedLocation->Longitude() +
                                                 0.00001f);
        // SimulatedLocation keeps the old record alive across the reload, so its address cannot be
        // given to a new one and comparing the pointers is meaningful.
        const KelvoData* before = Globals::SimulatedLocation.get();
        Globals::LoadLocationList();
        QCOMPARE(Globals::LocationList->Count(), 2);
        QVERIFY(Globals::LocationList->Item(1).get() != before);
        QCOMPARE(Globals::SimulatedLocation.get(), before);
        QCOMPARE(Globals::SimulatedLocation->Longitude(), -122.8618f + 0.00001f);
        QCOMPARE(Globals::LocationList->Item(1)->Longitude(), -122.8618f);
    }

    void failedListIsEmptyNotNone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("returncode 1") << 200 << QByteArray("1");
        QTest::newRow("HTTP 500") << 500 << QByteArray("0");
    }
    void failedListIsEmptyNotNone()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        Globals::LogonDone = -1;
        // A good load comes first, so that an old list left standing after the failure would show
        // as a count of 1.
        m_hosts.server().setAnswer(ListPath, kelvo(locations(location("1", "A"))));
        Globals::LoadLocationList();
        QCOMPARE(Globals::LocationList->Count(), 1);
        // The failed answer still carries a site, so reading it in spite of the failure would also
        // give 1 instead of 0.
        ScriptedAnswer failed = kelvo(locations(location("1", "A")), code);
        failed.status = status;
        m_hosts.server().setAnswer(ListPath, failed);
        Globals::LoadLocationList();
        QVERIFY(Globals::LocationList);
        QCOMPARE(Globals::LocationList->Count(), 0);
        QCOMPARE(m_messages.texts, QStringList{"Unable to load location list"});
    }

    void firstQueryAfterStartShowsEveryMessageOnce()
    {
        failLogon();
        // The list call answers "not logged on" right after the failed logon. That adds the list's
        // own message and no second round of logon messages.
        m_hosts.server().setAnswer(ListPath, kelvo({}, "2"));
        Globals::LoadLocationList();
        QCOMPARE(m_messages.texts,
                 QStringList({"Unable to get Kelvo guest account info",
                              "Unable to logon guest account", "Unable to load location list"}));
        QCOMPARE(Globals::LocationList->Count(), 0);
    }

    // Of the sites in the answer the caller gets the last one. Unlike the list, this query does
    // read distance and kind, and a negative distance is taken as it is.
    void findNearReturnsTheLast()
    {
        Globals::LogonDone = -1;
        const double now = ulvane::DateValue(QDateTime(QDate(2024, 5, 1), QTime(8, 30, 15)));
        // Stops the clock at a known time, so that TimeViewed can be compared with it exactly.
        fixture::ScopedClock clock(now);
        m_hosts.server().setAnswer(
            NearPath, kelvo(locations(location("1", "A", "900") + location("2", "B", "500") +
                                      location("3", "C", "-7", "34.0365", "-81.13267"))));
        const KelvoRecord r = Globals::FindNearLocation(34.0365f, -81.13267f);
        QVERIFY(r);
        QCOMPARE(r->ID(), int16_t(3));
        QCOMPARE(r->Distance(), int16_t(-7));
        QCOMPARE(r->DevKeys(), QStringLiteral("kind C"));
        QCOMPARE(r->Title(), QStringLiteral("C"));
        QCOMPARE(r->Desc(), QStringLiteral("About C"));
        QCOMPARE(r->ImageURL(), QStringLiteral("http://pictures.example/C.jpg"));
        QCOMPARE(r->Latitude(), 34.0365f);
        QCOMPARE(r->Longitude(), -81.13267f);
        QCOMPARE(r->TimeViewed(), now);
        QCOMPARE(r.use_count(), 1); // a fresh record, held by the caller only
        QVERIFY(m_messages.texts.isEmpty());
    }

    // The road rule's query: every site of the answer, in the answer's order, each with its
    // distance and kind, the present time as its TimeViewed; a malformed one skipped.
    void findNearLocationsKeepsTheWholeAnswerInOrder()
    {
        Globals::LogonDone = -1;
        const double now = ulvane::DateValue(QDateTime(QDate(2024, 5, 1), QTime(8, 30, 15)));
        fixture::ScopedClock clock(now);
        // Not sorted by distance nor by id: the order is the answer's.
        m_hosts.server().setAnswer(
            NearPath, kelvo(locations(location("7", "A", "900") + location("2", "B", "15") +
                                      location("x", "Bad", "20") + location("9", "C", "500") +
                                      location("2", "D", "15", "34.0365", "-81.13267"))));
        // The radius is the caller's here and must appear as "feet" in the request, where
        // FindNearLocation() sends 1000.
        const LocationCollectionPtr sites = Globals::FindNearLocations(34.0365f, -81.13267f, 2000);
        QVERIFY(sites);
        QStringList shown;
        // Collections are numbered from 1, so Count() itself is the last valid index.
        for (int n = 1; n <= sites->Count(); ++n) {
            const KelvoRecord r = sites->Item(n);
            shown << QStringLiteral("%1 %2 %3 %4")
                         .arg(r->ID())
                         .arg(r->Title())
                         .arg(r->Distance())
                         .arg(r->DevKeys());
            QCOMPARE(r->TimeViewed(), now);
        }
        // The site with id "x" is missing, and the two with id 2 are both there: a repeated id is
        // not taken for a duplicate.
        QCOMPARE(shown, (QStringList{"7 A 900 kind A", "2 B 15 kind B", "9 C 500 kind C",
                                     "2 D 15 kind D"}));
        QCOMPARE(sites->Item(4)->Latitude(), 34.0365f);
        QCOMPARE(sites->Item(4)->Longitude(), -81.13267f);
        const QUrlQuery q(QString::fromLatin1(m_hosts.server().requestsTo(NearPath).first().query));
        QCOMPARE(q.queryItemValue(QStringLiteral("feet")), QStringLiteral("2000"));
        QVERIFY(m_messages.texts.isEmpty());

        // A failed answer is none; one without sites is empty.
        m_hosts.server().setAnswer(NearPath, kelvo({}, "1"));
        // The caller can tell the two apart: a null pointer for a call that failed, an empty
        // collection for a place without sites nearby.
        QVERIFY(!Globals::FindNearLocations(1.0f, 2.0f, 1000));
        m_hosts.server().setAnswer(NearPath, kelvo(locations({})));
        const LocationCollectionPtr none = Globals::FindNearLocations(1.0f, 2.0f, 1000);
        QVERIFY(none);
        QCOMPARE(none->Count(), 0);
    }

    // The optional direction element is kept as the service sent it, for the road rule's
    // parser to judge; whatever it holds, the site itself is read.
    void directionElement_data()
    {
        QTest::addColumn<QByteArray>("element"); // inside <location>; empty: none
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QList<double>>("degrees"); // as ParseDirection reads the kept text
        // The cells of a row must have exactly the types of their columns. Passing them through
        // these parameters turns plain literals and braces into QByteArray, QString and
        // QList<double>.
        const auto row = [](const char* name, const QByteArray& element, const QString& kept,
                            const QList<double>& degrees) {
            QTest::newRow(name) << element << kept << degrees;
        };
        row("missing", {}, {}, {});
        row("one value", "<direction>90</direction>", "90", {90});
        row("two values", "<direction>90,270</direction>", "90,270", {90, 270});
        row("two values, blanks", "<direction> 0 , 180 </direction>", " 0 , 180 ", {0, 180});
        row("empty", "<direction></direction>", "", {});
        row("not a number", "<direction>north</direction>", "north", {});
        // Shows the division of work: the record keeps "360" although no degrees can be read from
        // it. The same goes for the other unusable texts up to three values, which give none and
        // not the first two.
        row("out of range", "<direction>360</direction>", "360", {});
        row("negative", "<direction>-90</direction>", "-90", {});
        row("three values", "<direction>0,90,180</direction>", "0,90,180", {});
        row("markup inside: its text", "<direction><b>90</b></direction>", "90", {90});
        // A text of 65 characters is dropped as a whole and not cut to some shorter length, which
        // might have passed for a number.
        row("longer than two numbers", "<direction>" + QByteArray(65, '1') + "</direction>", "",
            {});
    }
    void directionElement()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, kept);
        QFETCH(QList<double>, degrees);
        Globals::LogonDone = -1;
        QByteArray site = location("5", "A", "300");
        // Puts the element inside the site, just before its closing tag; for the "missing" row
        // this inserts nothing.
        site.insert(site.indexOf("</location>"), element);
        m_hosts.server().setAnswer(NearPath,
                                   kelvo(locations(location("4", "Plain", "200") + site)));
        const LocationCollectionPtr sites = Globals::FindNearLocations(1.0f, 2.0f, 1000);
        QVERIFY(sites);
        QCOMPARE(sites->Count(), 2);
        // The site before it has no direction element and must stay without one, so a value cannot
        // spill over from one record to another.
        QVERIFY(sites->Item(1)->Direction().isEmpty());
        const KelvoRecord r = sites->Item(2);
        QCOMPARE(r->ID(), int16_t(5));
        QCOMPARE(r->Distance(), int16_t(300));
        QCOMPARE(r->Direction(), kept);
        const ulvane::alerts::Direction d = ulvane::alerts::ParseDirection(r->Direction());
        QCOMPARE(QList<double>(d.degrees.begin(), d.degrees.end()), degrees);
        // The seed's query reads the same element of the same record.
        QCOMPARE(Globals::FindNearLocation(1.0f, 2.0f)->Direction(), kept);
    }

    void findNearGivesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no location elements") << 200 << QByteArray("0") << locations({});
        QTest::newRow("no locations element") << 200 << QByteArray("0") << QByteArray();
        // The last two rows do carry a good site, so only the failed call can explain the empty
        // result. The first two succeed and have nothing to offer.
        QTest::newRow("returncode 1") << 200 << QByteArray("1") << locations(location("1", "A"));
        QTest::newRow("HTTP 404") << 404 << QByteArray("0") << locations(location("1", "A"));
    }
    void findNearGivesNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        QFETCH(QByteArray, content);
        Globals::LogonDone = -1;
        ScriptedAnswer a = kelvo(content, code);
        a.status = status;
        m_hosts.server().setAnswer(NearPath, a);
        QVERIFY(!Globals::FindNearLocation(1.0f, 2.0f));
        // Finding nothing is silent in each case, even when the call itself failed; only a failed
        // list load gives a message.
        QVERIFY(m_messages.texts.isEmpty());
    }

    // A malformed element is skipped; the well-formed ones around it still count.
    void malformedElementIsSkipped_data()
    {
        QTest::addColumn<QByteArray>("bad");
        // True where the distance alone is bad. The list does not read that element, so it accepts
        // a site which the near query skips.
        QTest::addColumn<bool>("badInList");
        QTest::newRow("id missing") << QByteArray("<location><latitude>1</latitude><longitude>2</"
                                                  "longitude><distance>3</distance></location>")
                                    << false;
        QTest::newRow("id not a number") << location("x", "Bad") << false;
        QTest::newRow("id beyond 16 bits") << location("32768", "Bad") << false;
        QTest::newRow("latitude not a number") << location("9", "Bad", "1", "north") << false;
        // Readable as a number, but above the largest single value of about 3.4e38, so it is
        // rejected instead of becoming infinity.
        QTest::newRow("latitude beyond single") << location("9", "Bad", "1", "1e39") << false;
        QTest::newRow("longitude empty") << location("9", "Bad", "1", "1", "") << false;
        QTest::newRow("distance missing")
            << QByteArray(
                   "<location><id>9</id><latitude>1</latitude><longitude>2</longitude></location>")
            << true;
        QTest::newRow("distance beyond 16 bits") << location("9", "Bad", "40000") << true;
        QTest::newRow("distance not a number") << location("9", "Bad", "far") << true;
    }
    void malformedElementIsSkipped()
    {
        QFETCH(QByteArray, bad);
        QFETCH(bool, badInList);
        Globals::LogonDone = -1;
        // The bad element comes last, the place from which FindNearLocation() takes its result.
        // Getting id 2 shows that it was passed over and did not end the reading or wipe out the
        // sites before it.
        const ScriptedAnswer answer =
            kelvo(locations(location("1", "A") + location("2", "B") + bad));
        m_hosts.server().setAnswer(NearPath, answer);
        m_hosts.server().setAnswer(ListPath, answer);

        const KelvoRecord near = Globals::FindNearLocation(1.0f, 2.0f);
        QVERIFY(near);
        QCOMPARE(near->ID(), int16_t(2));

        // The list does not read "distance", so an element bad only there is listed.
        Globals::LoadLocationList();
        // With a bad distance the list has all three sites, otherwise the two good ones. In both
        // cases the second is the one with id 2.
        QCOMPARE(Globals::LocationList->Count(), badInList ? 3 : 2);
        QCOMPARE(Globals::LocationList->Item(2)->ID(), int16_t(2));
        QVERIFY(m_messages.texts.isEmpty());
    }

    // Both queries stop after 32767 elements, the largest 16-bit value. The answer has one more,
    // with the id -1, so reading too far would show in the near result as well as in the count.
    void elementsBeyondTheCounterAreNotRead()
    {
        Globals::LogonDone = -1;
        QByteArray items;
        items.reserve(32768 * 40);
        for (int i = 1; i <= 32768; ++i)
            items += "<location><id>" + QByteArray::number(i == 32768 ? -1 : i % 30000) +
                     "</id><latitude>1</latitude><longitude>2</longitude><distance>5</distance></"
                     "location>";
        // This answer runs to some three megabytes, which the normal load limits restored by
        // init() must let through.
        m_hosts.server().setAnswer(NearPath, kelvo(locations(items)));
        m_hosts.server().setAnswer(ListPath, kelvo(locations(items)));
        const KelvoRecord near = Globals::FindNearLocation(1.0f, 2.0f);
        QVERIFY(near);
        // The last element read is number 32767, whose id was written as 32767 % 30000 = 2767.
        QCOMPARE(near->ID(), int16_t(32767 % 30000));
        Globals::LoadLocationList();
        QCOMPARE(Globals::LocationList->Count(), 32767);
    }
};

// The network calls and the scripted servers depend on the application object that this creates.
QTEST_MAIN(TestKelvoService)
#include "tst_kelvoservice.moc"
