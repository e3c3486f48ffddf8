// The history's exports: CSV read back by an RFC 4180 reader, GPX checked against the GPX 1.1
// schema by xmllint and read back, whatever the service's texts hold.

#include "alerts/HistoryExport.h"
#include "tests/alerts/HistoryEntries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace ulvane::alerts;

namespace {

// RFC 4180: records end in CRLF; a quoted field may hold commas, CRLF and doubled quotes.
QList<QStringList> readCsv(const QByteArray& data, QString* error)
{
    QList<QStringList> records;
    QStringList record;
    // Bytes are collected and decoded when the field is complete. The separators are ASCII and
    // can't occur inside a multi-byte UTF-8 sequence, so no character is cut in two.
    QByteArray field;
    bool quoted = false;
    // Stays set after the closing quote: from then on a comma or CRLF must follow, and anything
    // else is an error, as in "a"b.
    bool wasQuoted = false;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (quoted) {
            // Tested before the closing quote, because both begin with the same character. The
            // field "say ""hi""" reads back as say "hi": each doubled pair adds one quote and
            // skips a byte.
            if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            record << QString::fromUtf8(field);
            field.clear();
            wasQuoted = false;
        } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            record << QString::fromUtf8(field);
            records << record;
            record.clear();
            field.clear();
            wasQuoted = false;
            ++i;
        } else if (c == '"' || c == '\r' || c == '\n' || wasQuoted) {
            *error = QStringLiteral("bare %1 at byte %2").arg(int(c)).arg(i);
            // The records read so far are dropped, so callers look at error before they use the
            // result.
            return {};
        } else {
            field += c;
        }
    }
    // After a well-formed last record nothing is pending. Records already read are still returned
    // along with the error. Data of no bytes gives no records and no error.
    if (quoted || !field.isEmpty() || !record.isEmpty())
        *error = QStringLiteral("the last record does not end in CRLF");
    return records;
}

const QString Schema = QStringLiteral("tests/alerts/data/gpx.xsd");

} // namespace

// m_dir lives as long as the test object, so the files of one function are still there for the
// next. Names must not clash: the GPX test names its files after the data row, and
// failedExportLeavesTheOldFile counts the .csv files.
class TestHistoryExport final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    // Not a slot, so Qt Test does not run it as a test. The CSV and GPX _data functions call it
    // first, since it adds the two columns their own rows need, and then add control characters,
    // which CSV keeps and XML can't hold.
    void awkwardTexts()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept"); // what a reader gets back
        QTest::newRow("plain") << "Old Mill"
                               << "Old Mill";
        QTest::newRow("comma") << "Mill, old"
                               << "Mill, old";
        QTest::newRow("quotes") << "The \"old\" mill"
                                << "The \"old\" mill";
        QTest::newRow("line breaks") << "one\ntwo\r\nthree\rfour"
                                     << "one\ntwo\r\nthree\rfour";
        QTest::newRow("non-ASCII")
            << QString::fromUtf8("Mühle – 駅 😀") << QString::fromUtf8("Mühle – 駅 😀");
        QTest::newRow("right to left")
            << QString::fromUtf8("מעבר חציה \u202Eabc") << QString::fromUtf8("מעבר חציה \u202Eabc");
        QTest::newRow("markup") << "<b>Bold</b> &amp; <![CDATA[x]]>"
                                << "<b>Bold</b> &amp; <![CDATA[x]]>";
        QTest::newRow("leading and trailing spaces") << "  padded  "
                                                     << "  padded  ";
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("100 KB") << fixture::hugeText() << fixture::hugeText();
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void csvReadsBackEveryText_data()
    {
        awkwardTexts();
        QTest::newRow("control characters")
            << QString::fromUtf8("bell\a esc\x1b nul") + QChar(0) + "end"
            << QString::fromUtf8("bell\a esc\x1b nul") + QChar(0) + "end";
    }
    void csvReadsBackEveryText()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        AlertEntry e = fixture::entry(text);
        e.description = text;
        e.kind = text;
        AlertEntry other = fixture::entry(QStringLiteral("Second"), 8, 90);
        const QByteArray csv = HistoryCsv({e, other});

        QString error;
        const QList<QStringList> records = readCsv(csv, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The header and two entries. A line break inside a text that was not quoted properly
        // would show as an extra record or as an error of the reader.
        QCOMPARE(records.size(), 3);
        QCOMPARE(records[0], (QStringList{"local_time", "utc_time", "site_id", "title",
                                          "description", "kind", "distance_feet", "site_latitude",
                                          "site_longitude", "latitude", "longitude"}));
        // The coordinates are expected in their short decimal form: 34.0366, and not the longer
        // digits that a float widened to double would show.
        QCOMPARE(records[1],
                 (QStringList{"2026-12-22T09:15:03", "2026-12-22T14:15:03Z", "7", kept, kept, kept,
                              "250", "34.0366", "-81.1327", "34.0365", "-81.13267"}));
        QCOMPARE(records[2][3], QStringLiteral("Second"));
        QCOMPARE(records[2][6], QStringLiteral("90"));
    }

    // What a spreadsheet would run as a formula is written after an apostrophe, which shows it
    // as text; numbers (the negative longitudes too) and other texts stay as they are.
    void csvWritesFormulasAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");
        QTest::newRow("=") << "=HYPERLINK(\"http://x\",\"y\")"
                           << "'=HYPERLINK(\"http://x\",\"y\")";
        QTest::newRow("+") << "+1+2"
                           << "'+1+2";
        QTest::newRow("-") << "-2+3"
                           << "'-2+3";
        QTest::newRow("@") << "@SUM(A1:A2)"
                           << "'@SUM(A1:A2)";
        QTest::newRow("tab") << "\t=1"
                             << "'\t=1";
        QTest::newRow("carriage return") << "\r=1"
                                         << "'\r=1";
        QTest::newRow("an apostrophe already") << "'=1"
                                               << "'=1";
        // The first character alone decides: here it is a letter, in the next row a blank, and
        // neither text is changed.
        QTest::newRow("= further on") << "a=b"
                                      << "a=b";
        QTest::newRow("a blank first") << " =1"
                                       << " =1";
    }
    void csvWritesFormulasAsText()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        AlertEntry e = fixture::entry(text);
        e.description = text;
        e.kind = text;
        QString error;
        const QList<QStringList> records = readCsv(HistoryCsv({e}), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(records.size(), 2);
        // The reader removes the CSV quoting but not the apostrophe, which is part of the field.
        // The longitudes begin with a minus too and have none, because they are written as
        // numbers.
        QCOMPARE(records[1],
                 (QStringList{"2026-12-22T09:15:03", "2026-12-22T14:15:03Z", "7", kept, kept, kept,
                              "250", "34.0366", "-81.1327", "34.0365", "-81.13267"}));
    }

    void csvQuotesOnlyWhereNeeded()
    {
        AlertEntry e = fixture::entry(QStringLiteral("a,b"));
        e.description = QStringLiteral("say \"hi\"");
        e.kind = QStringLiteral("x\r\ny");
        const QByteArray csv = HistoryCsv({e});
        // The header holds no line break inside a field, so the first CRLF ends it and the entry's
        // record starts two bytes on. It is compared as raw bytes, since readCsv would hide
        // needless quotes.
        const QByteArray line = csv.mid(csv.indexOf("\r\n") + 2);
        QCOMPARE(line, QByteArray("2026-12-22T09:15:03,2026-12-22T14:15:03Z,7,\"a,b\",\"say "
                                  "\"\"hi\"\"\",\"x\r\ny\",250,34.0366,-81.1327,34.0365,-81.13267"
                                  "\r\n"));
        QVERIFY(!csv.startsWith("\xEF\xBB\xBF")); // UTF-8 without a byte order mark
    }

    void gpxValidatesAndReadsBack_data()
    {
        awkwardTexts();
        const QChar replacement(QChar::ReplacementCharacter);
        QTest::newRow("control characters")
            << QString::fromUtf8("bell\a esc\x1b nul") + QChar(0) + "end"
            << QStringLiteral("bell") + replacement + " esc" + replacement + " nul" + replacement +
                   "end";
        // 0xD800 is half of a surrogate pair with no second half after it. The emoji in
        // awkwardTexts() is a proper pair in UTF-16 and must come through unreplaced.
        QTest::newRow("unpaired surrogate and non-characters")
            << QStringLiteral("a") + QChar(0xD800) + "b" + QChar(0xFFFE) + "c" + QChar(0xFFFF)
            << QStringLiteral("a") + replacement + "b" + replacement + "c" + replacement;
    }
    void gpxValidatesAndReadsBack()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
        if (xmllint.isEmpty())
            QSKIP("needs xmllint (libxml2-utils, installed by the test command)");

        AlertEntry e = fixture::entry(text);
        e.description = text;
        e.kind = text;
        const QString path = m_dir.filePath(QStringLiteral("%1.gpx").arg(QTest::currentDataTag()));
        // Starts at a value no count can have, so that a WriteHistory() that leaves it unset fails
        // the check below.
        int leftOut = -1;
        QCOMPARE(WriteHistory({e, fixture::entry(QStringLiteral("Second"), 8)}, ExportFormat::Gpx,
                              path, &leftOut),
                 QString());
        QCOMPARE(leftOut, 0);

        QProcess lint;
        lint.start(xmllint,
                   {"--noout", "--schema",
                    QDir(qEnvironmentVariable("ULVANE_SOURCE_DIR")).filePath(Schema), path});
        // Also false when xmllint could not be started or is still running after 30 seconds, so
        // the exit code is looked at for a finished run.
        QVERIFY(lint.waitForFinished(30000));
        QVERIFY2(lint.exitCode() == 0, lint.readAllStandardError().left(2000).constData());

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QStringList names, descs, types, times;
        QList<QPair<QString, QString>> positions;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const auto name = xml.name();
            // A wpt start tag comes before its children, so positions is empty until the first
            // waypoint. The next branch uses that to pass over the name in the metadata, which
            // would otherwise be taken for the first title.
            if (name == QLatin1String("wpt"))
                positions << qMakePair(xml.attributes().value("lat").toString(),
                                       xml.attributes().value("lon").toString());
            else if (positions.isEmpty()) // the metadata's name
                continue;
            else if (name == QLatin1String("name"))
                names << xml.readElementText();
            else if (name == QLatin1String("desc"))
                descs << xml.readElementText();
            else if (name == QLatin1String("type"))
                types << xml.readElementText();
            else if (name == QLatin1String("time"))
                times << xml.readElementText();
        }
        // The loop also ends at a parse error, since atEnd() is then true; this check tells a
        // complete document from a broken one.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        // A reader takes CR LF and a lone CR as LF, as XML says.
        QString read = kept;
        // CR LF goes first: replacing a lone CR before it would turn one line break into two. The
        // row "line breaks" ends up as four lines.
        read.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace('\r', '\n');
        QCOMPARE(names, (QStringList{read, "Second"}));
        QCOMPARE(descs, (QStringList{read, "Grain silo by the river"}));
        QCOMPARE(types, (QStringList{read, "Level crossing"}));
        QCOMPARE(times, (QStringList{"2026-12-22T14:15:03Z", "2026-12-22T14:15:03Z"}));
        // The waypoint is the site's place; the entry's other pair, 34.0365 and -81.13267, is not
        // what is expected here.
        QCOMPARE(positions[0], qMakePair(QStringLiteral("34.0366"), QStringLiteral("-81.1327")));
    }

    void gpxLeavesOutPositionsItCannotHold_data()
    {
        QTest::addColumn<float>("latitude");
        QTest::addColumn<float>("longitude");
        QTest::addColumn<QString>("lon"); // written; empty when left out
        QTest::newRow("in range") << 45.5f << -122.5f << "-122.5";
        // GPX longitudes run from -180 up to but not including 180, so the same meridian is
        // written with the value the schema allows.
        QTest::newRow("180 is -180") << 10.0f << 180.0f << "-180";
        QTest::newRow("latitude past the pole") << 91.0f << 10.0f << QString();
        QTest::newRow("longitude past 180") << 10.0f << 181.0f << QString();
        // NaN compares false with any bound, so a test for too large or too small would let it
        // pass; it has to be left out like a value out of range.
        QTest::newRow("not a number")
            << std::numeric_limits<float>::quiet_NaN() << 1.0f << QString();
    }
    void gpxLeavesOutPositionsItCannotHold()
    {
        QFETCH(float, latitude);
        QFETCH(float, longitude);
        QFETCH(QString, lon);
        AlertEntry e = fixture::entry(QStringLiteral("Edge"));
        e.siteLatitude = latitude;
        e.siteLongitude = longitude;
        const GpxDocument doc = HistoryGpx({e});
        QCOMPARE(doc.leftOut, lon.isEmpty() ? 1 : 0);
        QCOMPARE(doc.data.contains("<wpt "), !lon.isEmpty());
        if (!lon.isEmpty())
            QVERIFY2(doc.data.contains("lon=\"" + lon.toLatin1() + "\""), doc.data.constData());
    }

    void failedExportLeavesTheOldFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("kept.csv"));
        QCOMPARE(WriteHistory({fixture::entry("First")}, ExportFormat::Csv, path), QString());
        QCOMPARE(WriteHistory({fixture::entry("Second")}, ExportFormat::Csv, path), QString());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The second export replaced the first at the same path. The commas on either side show a
        // plain title written without quotes.
        QVERIFY(f.readAll().contains(",Second,"));
        f.close();

        // A folder that does not exist: a reason, and nothing written anywhere.
        const QString missing = m_dir.filePath(QStringLiteral("no/such/folder/x.csv"));
        // WriteHistory() returns the reason as text, so a result that is not empty means failure.
        QVERIFY(!WriteHistory({fixture::entry("x")}, ExportFormat::Csv, missing).isEmpty());
        QVERIFY(!QFileInfo::exists(missing));
        // This is kept.csv alone: the other functions write .gpx files into this directory.
        // filter() matches ".csv" anywhere in a name, so a leftover such as kept.csv.abc would be
        // counted too.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files).filter(".csv").size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHistoryExport)
#include "tst_historyexport.moc"
