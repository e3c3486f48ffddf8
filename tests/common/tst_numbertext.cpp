/*
 * Checks the conversions between numbers and their text, and from feet to whole metres.
 * SingleText() writes a float to seven significant digits, while ReadInt16() and ReadSingle()
 * return an optional that is empty for text they refuse. Everything runs with a German default
 * locale, whose decimal sign is a comma, yet the expected texts use a point; a conversion that
 * followed the default locale would fail.
 */
#include "common/NumberText.h"

#include <QLocale>
#include <QTest>

#include <cmath>

using namespace ulvane;

class TestNumberText final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German)); } // a comma locale

    void singleText_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("34.03651") << 34.03651f << "34.03651";
        QTest::newRow("-81.5") << -81.5f << "-81.5";
        QTest::newRow("zero") << 0.0f << "0";
        // The sign of a negative zero is dropped, so "-0" is not shown.
        QTest::newRow("negative zero") << -0.0f << "0";
        QTest::newRow("-122.8618") << -122.8618f << "-122.8618";
        QTest::newRow("fallback lat") << 34.0364990234375f << "34.0365";
        QTest::newRow("fallback lon") << -81.1326675415039f << "-81.13267";
        QTest::newRow("shifted 44") << 44.0000114440918f << "44.00001";
        // To seven digits this is -150.0000, and trailing zeros are dropped along with the point.
        QTest::newRow("shifted -150") << -149.99998474121094f << "-150";
        QTest::newRow("integer") << 90.0f << "90";
        QTest::newRow("below one") << 0.005f << "0.005";
        // Digits past the seventh become zeros, and the number is written out in full, without an
        // exponent.
        QTest::newRow("large") << 123456789.0f << "123456800";
        QTest::newRow("rounds up to power of ten") << 9.9999999f << "10";
    }
    void singleText()
    {
        QFETCH(float, value);
        QFETCH(QString, text);
        QCOMPARE(SingleText(value), text);
    }

    void integerText()
    {
        QCOMPARE(IntegerText(0), QStringLiteral("0"));
        QCOMPARE(IntegerText(-15), QStringLiteral("-15"));
        QCOMPARE(IntegerText(32767), QStringLiteral("32767"));
    }

    void hexText()
    {
        // Capital digits, with no prefix and no padding.
        QCOMPARE(HexText(0), QStringLiteral("0"));
        QCOMPARE(HexText(8), QStringLiteral("8"));
        QCOMPARE(HexText(0xABCDEFu), QStringLiteral("ABCDEF"));
    }

    // To the nearest metre, halves away from zero; 625 ft is 190.5 m exactly, which a product
    // in doubles puts a hair either side of the half. Only 0 ft is 0 m.
    void metresFromFeet_data()
    {
        QTest::addColumn<int>("feet");
        QTest::addColumn<int>("metres");
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("1 (0.3 m): not here, so 1") << 1 << 1;
        QTest::newRow("2 (0.6 m)") << 2 << 1;
        QTest::newRow("433 (131.98 m)") << 433 << 132;
        QTest::newRow("625 (190.5 m)") << 625 << 191;
        QTest::newRow("999 (304.495 m)") << 999 << 304;
        QTest::newRow("1000 (304.8 m)") << 1000 << 305;
        QTest::newRow("1875 (571.5 m)") << 1875 << 572;
        // Negative distances mirror positive ones: -190.5 goes to -191, away from zero.
        QTest::newRow("-625") << -625 << -191;
        QTest::newRow("-1") << -1 << -1;
        QTest::newRow("32767") << 32767 << 9987;
    }
    void metresFromFeet()
    {
        QFETCH(int, feet);
        QFETCH(int, metres);
        QCOMPARE(MetresFromFeet(feet), metres);
    }

    void readInt16_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        // Halves go to the even neighbour here, unlike in MetresFromFeet(): 12.5 gives 12 but 13.5
        // gives 14.
        QTest::newRow("12.5 ties to even") << "12.5" << true << 12;
        QTest::newRow("13.5 ties to even") << "13.5" << true << 14;
        QTest::newRow("7.5") << "7.5" << true << 8;
        QTest::newRow("6.5") << "6.5" << true << 6;
        QTest::newRow("-2.5") << "-2.5" << true << -2;
        QTest::newRow("blanks") << "  42\n" << true << 42;
        QTest::newRow("plus") << "+3" << true << 3;
        QTest::newRow("max") << "32767" << true << 32767;
        QTest::newRow("min") << "-32768" << true << -32768;
        QTest::newRow("above max") << "32768" << false << 0;
        // The range has to be checked after rounding: 32767.5 ties to the even 32768, one above
        // the largest 16-bit value.
        QTest::newRow("rounds above max") << "32767.5" << false << 0;
        QTest::newRow("below min") << "-32769" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("letters") << "abc" << false << 0;
        QTest::newRow("trailing junk") << "12x" << false << 0;
        // The comma is refused even though the default locale would take it as the decimal sign.
        QTest::newRow("comma decimal") << "12,5" << false << 0;
        QTest::newRow("inf") << "inf" << false << 0;
        QTest::newRow("nan") << "nan" << false << 0;
        QTest::newRow("hex") << "0x10" << false << 0;
        // Too large even for a double, so it must be refused before any rounding.
        QTest::newRow("huge") << "1e400" << false << 0;
    }
    void readInt16()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        const auto r = ReadInt16(text);
        QCOMPARE(r.has_value(), ok);
        // For refused text the value column is only a filler, and reading an empty optional would
        // be undefined behaviour.
        if (ok)
            QCOMPARE(int(*r), value);
    }

    void readSingle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<float>("value");
        QTest::newRow("34.03651") << "34.03651" << true << 34.03651f;
        QTest::newRow("-122.8618") << "-122.8618" << true << -122.8618f;
        QTest::newRow("exponent") << "1.5e2" << true << 150.0f;
        // Fits a double but exceeds the largest float, about 3.4e38; it is refused and not turned
        // into infinity.
        QTest::newRow("beyond single") << "1e39" << false << 0.0f;
        QTest::newRow("not a number") << "N/A" << false << 0.0f;
        QTest::newRow("two points") << "1.2.3" << false << 0.0f;
        QTest::newRow("sign only") << "-" << false << 0.0f;
    }
    void readSingle()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(float, value);
        const auto r = ReadSingle(text);
        QCOMPARE(r.has_value(), ok);
        if (ok)
            QCOMPARE(*r, value);
    }

    void roundTripsAtSevenDigits()
    {
        // Every text read back gives a single whose text is the same again.
        for (float v : {34.03651f, -81.13267f, 45.48465f, -122.8618f, 0.1f, 179.99999f}) {
            // Texts are compared, not floats, because seven digits can't tell all floats apart:
            // 179.99999f is stored as about 179.999985, is written "180" and reads back as exactly
            // 180, whose text is "180" again.
            const auto back = ReadSingle(SingleText(v));
            QVERIFY(back);
            QCOMPARE(SingleText(*back), SingleText(v));
        }
    }
};

QTEST_GUILESS_MAIN(TestNumberText)
#include "tst_numbertext.moc"
