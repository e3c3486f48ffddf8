// The security pass over the program and the real kelvo-service together: texts full of
// quotes, semicolons, SQL and markup go in through an import and come back unchanged, harm
// nothing, and are shown as plain text (the real message box included); SQL in credentials and
// numbers is refused; and no password reaches the service's log, whatever the request.
// Elsewhere: percent-encoding and the client's own log (tst_kelvoservice), picture schemes
// (tst_kelvoimage), picture paths, request limits and expiring guests (tst_kelvoserver).

#include "app/Ulvane.h"
#include "common/Message.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/XmlDocument.h"
#include "tests/support/AppFixture.h"
#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/ModalBox.h"

#include <QLabel>
#include <QMessageBox>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <optional>

namespace {

// Imports four sites whose texts are full of SQL, quotes and markup into a fresh database, then
// runs one service on it for the whole class. Sites() is both the source of the import and the
// expected result, so the cases compare what the client code, the window and raw replies give back
// with the same entries. The cases run in the order they are declared and share the service, the
// Globals and m_recorder. The log case stops the service and reads what the earlier ones left in
// its output, so it has to stay last.
struct Site
{
    const char* row;
    // The sites all lie at longitude 20 and 0.1 degree of latitude apart, roughly 36,000 feet, so
    // it is clear which one is nearest to each search position.
    float latitude;
    QString title;
    QString description;
    // This text takes the place of the site's kind in the warning, as in "a <i>Kind</i> site".
    QString devKeys;
};

// The order matters: an entry's id is its index + 1, serviceTextsAreNeverMarkup() takes index 2
// for the markup, and the SQL cases search at the first entry's 10.1. The list is built on the
// first call and lives until the program ends, so references into it stay valid.
const QList<Site>& Sites()
{
    static const QList<Site> sites = {
        {"drop table", 10.1f, QStringLiteral("x'); DROP TABLE sites;--"),
         QStringLiteral("Robert'); DELETE FROM accounts; --"), QStringLiteral("' OR '1'='1")},
        {"quotes and semicolons", 10.2f, QStringLiteral("\"Quoted\" ; semi;colon, comma"),
         QStringLiteral("50% off _under_ \\back\\slash"), QStringLiteral("\";--")},
        {"markup", 10.3f, QStringLiteral("<b>Bold</b> & <a href='file:///etc/passwd'>link</a>"),
         QStringLiteral("<img src='file:///etc/passwd'>"), QStringLiteral("<i>Kind</i>")},
        {"unicode, newline, escapes", 10.4f,
         QStringLiteral("\u00dcn\u00efc\u00f6d\u00e9 \u2713 \u65e5\u672c"),
         QStringLiteral("line one\nline two"), QStringLiteral("%27%3B&amp;")},
    };
    return sites;
}

// Quotes every field and doubles the quotes inside it, so commas, semicolons and line breaks stay
// within the field. For example, ";-- becomes """;--".
QByteArray CsvField(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    return '"' + utf8.replace('"', "\"\"") + '"';
}

// Keeps a value from breaking up the query string: 1 OR 1=1 becomes 1%20OR%201%3D1.
QByteArray Encoded(const QString& text)
{
    return QUrl::toPercentEncoding(text);
}

// Sends raw bytes and waits until the server has answered and closed, or a short while.
void SendRaw(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return;
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    // The requests ask for Connection: close, so this normally ends with the answer; a server that
    // kept the connection open would cost the full 5 seconds per request.
    socket.waitForDisconnected(5000);
}

} // namespace

class TestSecurity final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    KelvoServiceProcess m_service;
    QString m_origin;
    quint16 m_port = 0;
    std::optional<fixture::Recorder> m_recorder; // for the whole run

    QString api() const { return Globals::ServiceBaseURLFor(m_origin); }
    // Reads the return code straight from the reply, so a refusal is seen as the service sent it
    // and not as the client code handles it.
    QString returnCodeOf(const QString& url)
    {
        XmlDocument doc;
        doc.load(url);
        return doc.selectSingleNode(QStringLiteral("kelvo/@returncode")).typedValue();
    }

private slots:
    void initTestCase()
    {
        const QString db = m_dir.filePath(QStringLiteral("sites.sqlite"));
        const QString csv = m_dir.filePath(QStringLiteral("sites.csv"));
        QByteArray rows = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
        int id = 1;
        // The first row starts 1,2,10.1,20, because number() writes six significant digits and so
        // hides the float's rounding. The empty field before the last one is imagename.
        for (const Site& s : Sites())
            rows += QByteArray::number(id++) + ",2," + QByteArray::number(s.latitude) + ",20," +
                    CsvField(s.title) + "," + CsvField(s.description) + ",," + CsvField(s.devKeys) +
                    "\n";
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(rows);
        // Closed now so that the rows are in the file before another process reads it.
        file.close();

        const auto imported = KelvoServiceProcess::run({"--db", db, "--import", csv}, 20000);
        QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));

        // Port 0 lets the system choose a free port, so the origin and port can be read only after
        // the start. The access log is what the last case examines.
        QVERIFY(m_service.start(
            {"--listen", "127.0.0.1:0", "--db", db, "--access-log", "--threads", "2"}));
        m_origin = m_service.origin();
        m_port = m_service.port();

        fixture::writeSettings(m_dir, "[Service]\nOrigin=" + m_origin.toLatin1() + "\n");
        Globals::Reset();
        // Set after Reset() so that the reset cannot replace it.
        Globals::ServiceBaseURL = api();
        m_recorder.emplace();
    }
    void cleanupTestCase() { m_recorder.reset(); }

    void textsComeBackUnchanged_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < Sites().size(); ++i)
            QTest::newRow(Sites().at(i).row) << i;
    }
    void textsComeBackUnchanged()
    {
        QFETCH(int, index);
        const Site& s = Sites().at(index);
        const KelvoRecord near = Globals::FindNearLocation(s.latitude, 20.0f);
        QVERIFY(near);
        // Index 2 was imported as id 3; any other id would mean that a neighbouring site was
        // found.
        QCOMPARE(near->ID(), int16_t(index + 1));
        QCOMPARE(near->Title(), s.title);
        QCOMPARE(near->Desc(), s.description);
        QCOMPARE(near->DevKeys(), s.devKeys);
        // A client call that failed with a message to the user would leave it here.
        QCOMPARE(m_recorder->messages(), QStringList{});
    }

    // The import ran every text through SQL: every site and both tables are still there.
    void nothingWasDropped()
    {
        Globals::LoadLocationList();
        QVERIFY(Globals::LocationList);
        // Compared before the loop, so that Sites().at(i - 1) cannot run past its end.
        QCOMPARE(Globals::LocationList->Count(), int(Sites().size()));
        // Item() counts from 1 and Sites() from 0, so Item(1) belongs to at(0).
        for (int i = 1; i <= Globals::LocationList->Count(); ++i)
            QCOMPARE(Globals::LocationList->Item(i)->Title(), Sites().at(i - 1).title);
        QVERIFY(Globals::LogonUserID >= 1); // the accounts table answered the logon
        QCOMPARE(m_recorder->messages(), QStringList{});
    }

    void sqlInCredentialsAndNumbersIsRefused_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("returnCode");
        // The rows below need a real user id and guest password, and this function runs before any
        // of them.
        Globals::EnsureLogon();
        // The password goes in last because its percent codes could look like place markers to a
        // later arg(). These credentials are valid, so a row that uses them can be refused only
        // for its malformed number.
        const QString creds = QStringLiteral("&userid=%1&password=%2&system=Ulvane!")
                                  .arg(Globals::LogonUserID)
                                  .arg(QString::fromLatin1(Encoded(Globals::GuestPassword)));
        const auto logon = [](const char* name, const char* password) {
            return QStringLiteral("logon?username=") +
                   QString::fromLatin1(Encoded(QString::fromUtf8(name))) +
                   QStringLiteral("&password=") +
                   QString::fromLatin1(Encoded(QString::fromUtf8(password)));
        };
        // The logon rows expect 2, and the rows with a malformed number expect 1.
        QTest::newRow("logon name OR true") << logon("' OR '1'='1", "x") << "2";
        QTest::newRow("logon password OR true")
            << logon(qPrintable(Globals::GuestAccountName), "' OR ''='") << "2";
        // In a query pasted together from text, the quote would end the name and -- would cut off
        // the password check.
        QTest::newRow("logon name comment")
            << logon(qPrintable(Globals::GuestAccountName + "'--"), "x") << "2";
        QTest::newRow("user id OR true")
            << QStringLiteral("GetLocationsByGroup?groupid=2&userid=") +
                   QString::fromLatin1(Encoded("1 OR 1=1")) + QStringLiteral("&password=x")
            << "1";
        QTest::newRow("group OR true") << QStringLiteral("GetLocationsByGroup?groupid=") +
                                              QString::fromLatin1(Encoded("2 OR 1=1")) + creds
                                       << "1";
        // The text begins with a real site's latitude, so a parser that stopped after 10.1 would
        // answer with that site and not refuse.
        QTest::newRow("latitude with SQL")
            << QStringLiteral("FindNear?latitude=") +
                   QString::fromLatin1(Encoded("10.1); DROP TABLE sites;--")) +
                   QStringLiteral("&longitude=20&feet=1000&groupid=2") + creds
            << "1";
    }
    void sqlInCredentialsAndNumbersIsRefused()
    {
        QFETCH(QString, query);
        QFETCH(QString, returnCode);
        QCOMPARE(returnCodeOf(api() + query), returnCode);
        QVERIFY(Globals::FindNearLocation(10.1f, 20.0f)); // and the sites are still there
    }

    // The warning and the labels show service texts as they stand, never as markup: in the
    // real message box, not a recorder.
    void serviceTextsAreNeverMarkup()
    {
        const Site& s = Sites().at(2);
        // Fails early if the list is reordered and index 2 no longer holds the markup.
        QVERIFY(s.title.contains(QLatin1Char('<')));
        // Takes messages away from the recorder, so that the warning opens a real message box.
        ulvane::SetMessageHandler({});
        ulvane::alerts::AlertServices services; // the real box
        services.sound = [](const QString&) {};
        Ulvane w(services);
        // Leaves the direct ProximityCheck() call below as the one trigger, so no timer tick can
        // raise the box first.
        w.LocCheckTimer()->stop();
        Globals::EnsureLogon();
        // Standing exactly on the site makes the distance 0, which fixes the whole expected text.
        Globals::CurrentLatitude = s.latitude;
        Globals::CurrentLongitude = 20.0f;
        Globals::PositionKnown = -1;

        QString boxText;
        // Both formats start at the wrong value, so the checks fail if the box never appears or
        // its label is not found.
        Qt::TextFormat boxFormat = Qt::RichText;
        Qt::TextFormat labelFormat = Qt::RichText;
        fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
            boxText = box->text();
            boxFormat = box->textFormat();
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                labelFormat = label->textFormat();
            // Closes the box, which lets ProximityCheck() return.
            box->accept();
        });
        w.ProximityCheck();
        // Done before the checks, since a failing QCOMPARE leaves the function at once and the
        // next case would run without a recorder.
        m_recorder.emplace();

        QCOMPARE(boxText, QStringLiteral("WARNING! You are within 0 feet of a <i>Kind</i> site."));
        QCOMPARE(boxFormat, Qt::PlainText);
        QCOMPARE(labelFormat, Qt::PlainText);
        for (const char* name : {"txtTitle", "txtDescription"}) {
            auto* label = w.findChild<QLabel*>(QString::fromLatin1(name));
            QVERIFY(label);
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // Comparing with a QByteArray compares the characters; two const char* would compare
            // addresses.
            QCOMPARE(label->text(), name == QByteArray("txtTitle") ? s.title : s.description);
        }
    }

    // Last: everything above went through the access log too.
    void noPasswordInTheServiceLog()
    {
        const QString guest = Globals::GuestPassword;
        // An empty password would be found in any log, and a very short one could turn up by
        // chance.
        QVERIFY(guest.size() >= 8);
        const QByteArray secret = "S3cretV4lue";
        // Ends with the blank line that closes the headers, so extra headers go before it and a
        // body after it.
        const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const QByteArray api = "/KelvoLocationService/location.asmx/";
        // Each request takes a different path to the log: answered calls, an unknown method and
        // path, a parameter name spelled with %77 for w, an overlong query and header, a POST, a
        // GET with a body, and a bad protocol version.
        const QList<QByteArray> requests = {
            "GET " + api + "logon?username=guest1&password=" + secret + " HTTP/1.1\r\n" + host,
            "GET " + api + "FindNear?latitude=1&longitude=2&feet=10&groupid=2&userid=1&password=" +
                secret + " HTTP/1.1\r\n" + host,
            "GET " + api + "FindFar?password=" + secret + " HTTP/1.1\r\n" + host,
            "GET /nowhere?password=" + secret + " HTTP/1.1\r\n" + host,
            "GET " + api + "logon?pass%77ord=" + secret + "&password=" + secret + "x HTTP/1.1\r\n" +
                host,
            "GET " + api + "logon?username=a&password=" + secret + "&" + QByteArray(5000, 'p') +
                " HTTP/1.1\r\n" + host,
            "GET " + api + "logon?password=" + secret +
                " HTTP/1.1\r\nX-Big: " + QByteArray(9000, 'h') + "\r\n" + host,
            "POST " + api + "logon?password=" + secret + " HTTP/1.1\r\n" + host,
            "GET " + api + "logon?password=" + secret + " HTTP/1.1\r\nContent-Length: 3\r\n" +
                host + "abc",
            "GET " + api + "logon?password=" + secret + " BOGUS/9\r\n" + host,
        };
        for (const QByteArray& r : requests)
            SendRaw(m_port, r);

        // The service has to end first, so that the output read next is complete.
        QVERIFY(m_service.terminate() >= 0);
        const QByteArray log = m_service.process().readAllStandardError() +
                               m_service.process().readAllStandardOutput();
        QVERIFY2(log.contains("GET ") && log.contains("password=***"),
                 log.constData()); // the log is on
        // The guest password is looked for both as it stands and percent-encoded, since a / in it
        // could be logged as %2F.
        for (const QByteArray& needle :
             {secret, guest.toUtf8(), Encoded(guest), Encoded(guest).toLower()})
            QVERIFY2(!log.contains(needle),
                     qPrintable(QString::fromUtf8(needle) + QStringLiteral(" in:\n") + log));
    }
};

QTEST_MAIN(TestSecurity)
#include "tst_security.moc"
