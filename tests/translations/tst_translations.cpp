// Every text of the client is translated into each language the program ships: the .ts files
// hold a finished translation of every text that lupdate finds in the sources now, with the
// same placeholders and every plural form; and the compiled .qm files, found where the program
// looks for them, give exactly those translations.

#include "common/Language.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

struct Message
{
    QString context;
    QString source;
    QString comment;
    bool numerus = false;
    QString type; // of the translation: "unfinished", "vanished", "obsolete", or empty
    QStringList forms;
};

// The messages of a .ts file; an empty list and the reason when it cannot be read.
QList<Message> readTs(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return {};
    }
    QList<Message> out;
    QXmlStreamReader xml(&file);
    QString context;
    Message m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            m = Message{};
            m.context = context;
            m.numerus = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
        } else if (name == QLatin1String("source")) {
            m.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            m.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            m.type = xml.attributes().value(QLatin1String("type")).toString();
            if (m.numerus) {
                while (xml.readNextStartElement())
                    m.forms << xml.readElementText();
            } else {
                m.forms << xml.readElementText();
            }
            out << m;
        }
    }
    if (xml.hasError())
        *error = path + QStringLiteral(": ") + xml.errorString();
    return out;
}

// The placeholders of a text, sorted: %1 .. %99 and %n.
QStringList placeholders(const QString& text)
{
    static const QRegularExpression marker(QStringLiteral("%(\\d+|n|Ln)"));
    QStringList out;
    for (const auto& match : marker.globalMatch(text))
        out << match.captured(0);
    out.removeDuplicates();
    out.sort();
    return out;
}

QString tsPath(const QString& lang)
{
    return qEnvironmentVariable("ULVANE_SOURCE_DIR") + QStringLiteral("/translations/ulvane_") +
           lang + QStringLiteral(".ts");
}

} // namespace

class TestTranslations final : public QObject
{
    Q_OBJECT
private slots:
    void everyTextIsTranslated_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<int>("pluralForms"); // as Qt's rules for the language count them
        QTest::newRow("German") << "de" << 2;
        QTest::newRow("French") << "fr" << 2;
    }
    void everyTextIsTranslated()
    {
        QFETCH(QString, lang);
        QFETCH(int, pluralForms);
        QString error;
        const QList<Message> messages = readTs(tsPath(lang), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!messages.isEmpty());
        QStringList faults;
        for (const Message& m : messages) {
            const QString where = m.context + QStringLiteral(" \"") + m.source + QLatin1Char('"');
            if (!m.type.isEmpty())
                faults << where + QStringLiteral(": ") + m.type;
            const int expected = m.numerus ? pluralForms : 1;
            if (m.forms.size() != expected)
                faults
                    << where +
                           QStringLiteral(": %1 forms, not %2").arg(m.forms.size()).arg(expected);
            for (const QString& form : m.forms) {
                if (form.trimmed().isEmpty())
                    faults << where + QStringLiteral(": empty");
                else if (placeholders(form) != placeholders(m.source))
                    faults << where + QStringLiteral(": placeholders %1 in \"%2\"")
                                          .arg(placeholders(form).join(QLatin1Char(' ')), form);
            }
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // lupdate over today's sources, into a copy of each file: no text it did not know, none
    // that is gone from the sources.
    void lupdateFindsNothingNew()
    {
        QTemporaryDir dir;
        QStringList copies;
        for (const QString& lang : {QStringLiteral("de"), QStringLiteral("fr")}) {
            const QString copy =
                dir.filePath(QStringLiteral("ulvane_") + lang + QStringLiteral(".ts"));
            QVERIFY(QFile::copy(tsPath(lang), copy));
            copies << copy;
        }
        const QString source = qEnvironmentVariable("ULVANE_SOURCE_DIR");
        QStringList args{QStringLiteral("-silent"),
                         QStringLiteral("-locations"),
                         QStringLiteral("none"),
                         QStringLiteral("-extensions"),
                         QStringLiteral("cpp,h"),
                         QStringLiteral("-I"),
                         source};
        for (const QString& folder : QStringLiteral(ULVANE_TEXT_FOLDERS).split(QLatin1Char(',')))
            args << QDir(source).filePath(folder);
        args << QStringLiteral("-ts") << copies;
        QProcess lupdate;
        lupdate.start(QStringLiteral(ULVANE_LUPDATE), args);
        QVERIFY(lupdate.waitForFinished(60000));
        QVERIFY2(lupdate.exitCode() == 0, lupdate.readAllStandardError().constData());

        for (const QString& copy : copies) {
            QString error;
            QStringList faults;
            for (const Message& m : readTs(copy, &error))
                if (!m.type.isEmpty())
                    faults << m.context + QStringLiteral(" \"") + m.source +
                                  QStringLiteral("\": ") + m.type;
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(faults.isEmpty(),
                     qPrintable(QStringLiteral("run the ulvane_lupdate target and translate:\n") +
                                faults.join(QLatin1Char('\n'))));
        }
    }

    // The .qm the program loads is this .ts compiled: each text comes out as translated, in
    // every plural form.
    void compiledTranslationsGiveTheseTexts_data() { everyTextIsTranslated_data(); }
    void compiledTranslationsGiveTheseTexts()
    {
        QFETCH(QString, lang);
        QCOMPARE(ulvane::LoadTranslation(lang), lang);
        QString error;
        const QList<Message> messages = readTs(tsPath(lang), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList faults;
        for (const Message& m : messages) {
            const QByteArray context = m.context.toUtf8();
            const QByteArray source = m.source.toUtf8();
            const QByteArray comment = m.comment.toUtf8();
            const char* disambiguation = m.comment.isEmpty() ? nullptr : comment.constData();
            // Plural forms as Qt picks them for German and French: 1 the first, 2 the second.
            for (int i = 0; i < m.forms.size(); ++i) {
                const int n = m.numerus ? i + 1 : -1;
                QString expected = m.forms.at(i);
                if (m.numerus)
                    expected.replace(QStringLiteral("%n"), QString::number(n));
                const QString shown = QCoreApplication::translate(
                    context.constData(), source.constData(), disambiguation, n);
                if (shown != expected)
                    faults << m.context + QStringLiteral(" \"") + m.source +
                                  QStringLiteral("\" gives \"") + shown + QLatin1Char('"');
            }
        }
        ulvane::LoadTranslation(QStringLiteral("en"));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
