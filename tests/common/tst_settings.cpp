// The settings as the program reads them from a real INI file: a value with an unquoted comma,
// which QSettings takes for a list, is the text the user wrote.

#include "common/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks what the readers in ulvane::settings return for INI files written to disk, not what
// QSettings gives directly. The two XDG variables point at a temporary directory before any
// setting is read, so the user's and the system's files both belong to the test. Both files are
// emptied before each test and each data row; a test then writes the text it needs and compares
// the reader's answer with it. The table covers one key in the user's file at a time, and the last
// test covers both files together.
class tst_Settings final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void valueIsTheTextAsWritten_data();
    void valueIsTheTextAsWritten();
    void systemFileCountsWhereTheUsersHasNoKey();

private:
    // Writes the file anew; a new modification time each time, so that QSettings, which keeps
    // what it read of a file until its size or time changes, reads it again.
    bool write(const QString& path, const QByteArray& text);
    static QString read(const QString& key);

    QTemporaryDir m_dir;
    QString m_user;
    QString m_system;
    int m_writes = 0;
};

void tst_Settings::initTestCase()
{
    // QVERIFY returns from the function when it fails, so no path is built on a directory that was
    // not created.
    QVERIFY(m_dir.isValid());
    // XDG_CONFIG_HOME is where the user's own file is looked for and XDG_CONFIG_DIRS where the
    // system-wide ones are.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("etc"))));
    m_user = m_dir.filePath(QStringLiteral("home/Ulvane/Ulvane.ini"));
    m_system = m_dir.filePath(QStringLiteral("etc/Ulvane/Ulvane.ini"));
    // QFile creates a missing file but not a missing folder, so write() depends on these two.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("home/Ulvane"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("etc/Ulvane"))));
}

void tst_Settings::init()
{
    // Qt Test runs init() before every data row too. Without it a key left in the system file
    // would answer for one the next user file lacks.
    QVERIFY(write(m_user, {}));
    QVERIFY(write(m_system, {}));
}

bool tst_Settings::write(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return false;
    // The first write asks for one second ahead of now, the second for two, so two texts of equal
    // size written in the same instant still ask for different times.
    const QDateTime at = QDateTime::currentDateTime().addSecs(++m_writes);
    return f.setFileTime(at, QFileDevice::FileModificationTime);
}

QString tst_Settings::read(const QString& key)
{
    if (key == QLatin1String("Service/FallbackPassword"))
        return ulvane::settings::FallbackPassword();
    if (key == QLatin1String("Service/Origin"))
        return ulvane::settings::ServiceOrigin();
    if (key == QLatin1String("Serial/COM1"))
        return ulvane::settings::SerialDevice(1);
    // A key without a reader gives a text that names it, so a mistyped row fails with the reason
    // in the message.
    return QStringLiteral("(no reader for %1)").arg(key);
}

void tst_Settings::valueIsTheTextAsWritten_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    // Ends at the equals sign: each row adds the value and its own line end.
    const QByteArray password = "[Service]\nFallbackPassword=";
    const QString fallback = QStringLiteral("Service/FallbackPassword");
    QTest::newRow("no comma") << password + "mirol2\n" << fallback << "mirol2";
    QTest::newRow("a,b") << password + "a,b\n" << fallback << "a,b";
    QTest::newRow("a, b") << password + "a, b\n" << fallback << "a, b";
    QTest::newRow("a ,b") << password + "a ,b\n" << fallback << "a ,b";
    QTest::newRow("empty items") << password + ",a,,b,\n" << fallback << ",a,,b,";
    // Blanks and tabs around the value go; the one inside "ss word" stays.
    QTest::newRow("blanks at the ends") << password + "  pa,ss word \t\n"
                                        << fallback << "pa,ss word";
    QTest::newRow("CRLF") << QByteArray("[Service]\r\nFallbackPassword=a, b\r\n") << fallback
                          << "a, b";
    QTest::newRow("comment after it") << password + "a,b ; the old one\n" << fallback << "a,b";
    QTest::newRow("quoted") << password + "\"a, b\"\n" << fallback << "a, b";
    // Here the text is not kept exactly: the items x, then y,z, then w are joined with a comma and
    // a blank, so w gains a blank it did not have in the file.
    QTest::newRow("partly quoted: the items joined") << password + "x, \"y,z\",w\n"
                                                     << fallback << "x, y,z, w";
    QTest::newRow("the last of two lines") << password + "a,b\nFallbackPassword=c, d\n"
                                           << fallback << "c, d";
    QTest::newRow("in a section that comes again")
        << QByteArray(
               "[Service]\nOrigin=http://h:1\n[Serial]\nCOM2=x\n[Service]\nFallbackPassword=a,b\n")
        << fallback << "a,b";
    // "mirol" is the answer when [Service] has no such key.
    QTest::newRow("another section's key")
        << QByteArray("[Other]\nFallbackPassword=a,b\n") << fallback << "mirol";
    // The comma in the address stays, while the slash at its end is dropped.
    QTest::newRow("origin") << QByteArray("[Service]\nOrigin=http://h:8765/a,b/\n")
                            << "Service/Origin"
                            << "http://h:8765/a,b";
    QTest::newRow("device") << QByteArray("[Serial]\nCOM1=/dev/serial/by-id/usb-Acme,_Inc-if00\n")
                            << "Serial/COM1"
                            << "/dev/serial/by-id/usb-Acme,_Inc-if00";
}

void tst_Settings::valueIsTheTextAsWritten()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QVERIFY(write(m_user, file));
    QCOMPARE(read(key), value);
}

void tst_Settings::systemFileCountsWhereTheUsersHasNoKey()
{
    // The choice is made key by key: the password comes from here, but this Origin is hidden by
    // the user's.
    QVERIFY(write(m_system, "[Service]\nFallbackPassword=sys, tem\nOrigin=http://a,b\n"));
    QVERIFY(write(m_user, "[Service]\nOrigin=http://c, d\n"));
    QCOMPARE(ulvane::settings::FallbackPassword(), QStringLiteral("sys, tem"));
    QCOMPARE(ulvane::settings::ServiceOrigin(), QStringLiteral("http://c, d"));
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
