// How much of a text from outside is kept (counted in UTF-8 bytes, cut at a whole character,
// ended by "…"), and which characters are left out of what is shown.

#include "common/ServiceText.h"

#include <QTest>

class TestServiceText final : public QObject
{
    Q_OBJECT
private slots:
    void capped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<QString>("kept");
        const QString dots = QStringLiteral("\u2026");
        QTest::newRow("empty") << QString() << 10 << QString();
        QTest::newRow("at the limit")
            << QStringLiteral("abcdefghij") << 10 << QStringLiteral("abcdefghij");
        QTest::newRow("one byte over")
            << QStringLiteral("abcdefghijk") << 10 << QStringLiteral("abcdefg") + dots;
        // "é" is two bytes and "€" three: the limit counts the UTF-8 form, not characters.
        QTest::newRow("two-byte letters at the limit")
            << QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9") << 10
            << QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9");
        QTest::newRow("two-byte letters over")
            << QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") << 10
            << QStringLiteral("\u00e9\u00e9\u00e9") + dots;
        QTest::newRow("three-byte sign not cut")
            << QStringLiteral("abcdef\u20acxyz") << 10 << QStringLiteral("abcdef") + dots;
        // A character beyond the BMP is two UTF-16 units and four bytes: never halved.
        QTest::newRow("surrogate pair not halved")
            << QStringLiteral("abcd\U0001F600\U0001F600") << 10 << QStringLiteral("abcd") + dots;
        QTest::newRow("surrogate pair at the limit")
            << QStringLiteral("abcdef\U0001F600") << 10 << QStringLiteral("abcdef\U0001F600");
        QTest::newRow("no room for the ellipsis") << QStringLiteral("abc") << 2 << QString();
    }
    void capped()
    {
        QFETCH(QString, text);
        QFETCH(int, maxBytes);
        QFETCH(QString, kept);
        const QString capped = ulvane::CappedText(text, maxBytes);
        QCOMPARE(capped, kept);
        QVERIFY(capped.toUtf8().size() <= maxBytes);
    }

    void withoutBidiControls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << QStringLiteral("Level crossing")
                              << QStringLiteral("Level crossing");
        QTest::newRow("embeddings and overrides")
            << QStringLiteral("\u202AA\u202BB\u202CC\u202DD\u202EE") << QStringLiteral("ABCDE");
        QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069")
                                  << QStringLiteral("abc");
        // Marks that only place neutral characters, and right-to-left letters, stay.
        QTest::newRow("marks and Hebrew stay")
            << QStringLiteral("\u200Fx\u200E \u05d0\u05d1 \u2029\u2065\u206A")
            << QStringLiteral("\u200Fx\u200E \u05d0\u05d1 \u2029\u2065\u206A");
    }
    void withoutBidiControls()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ulvane::WithoutBidiControls(text), shown);
    }
};

QTEST_MAIN(TestServiceText)
#include "tst_servicetext.moc"
