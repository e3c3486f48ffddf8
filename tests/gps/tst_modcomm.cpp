// The serial port module on real pseudo-terminals: opening, exclusivity, failures and their
// records, the read count, and a device that goes away and comes back.

#include "gps/LineSettings.h"
#include "gps/modCOMM.h"
#include "tests/support/PtyPair.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

using namespace modCOMM;

namespace {

// Good settings, so a test that passes them and expects a failure knows that the text is not the
// cause.
const QString kSettings = QStringLiteral("baud=4800 parity=N data=8 stop=1");

std::vector<size_t> g_asked;
int g_failWith = 0;

// Notes the count and passes the call on to the real read, so data still flows as usual. It has
// the signature of ::read, as SetReadFunction() requires.
ssize_t recordingRead(int fd, void* buffer, size_t count)
{
    g_asked.push_back(count);
    return ::read(fd, buffer, count);
}

// Fails in the way g_failWith says: 0 plays an end of file, anything else is an errno value with
// the result -1. The buffer is left untouched.
ssize_t failingRead(int, void*, size_t count)
{
    g_asked.push_back(count);
    if (g_failWith == 0)
        return 0; // end of file
    errno = g_failWith;
    return -1;
}

QString lastError()
{
    QString text;
    CommGetError(text);
    return text;
}

// The wording of system messages depends on the C library and the locale, so the expected texts
// are built at run time.
QString strerrorText(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// Reads until `bytes` have arrived (or the test's wait runs out).
QByteArray readAll(int16_t port, qsizetype bytes)
{
    // Bytes may arrive in pieces, so they are collected over several reads. toLatin1() turns each
    // character back into the byte it came from. After five seconds the short result is returned,
    // and the caller's comparison shows what is missing.
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            QString text;
            if (CommRead(port, text, 256) > 0)
                got += text.toLatin1();
            return got.size() >= bytes;
        },
        5000);
    return got;
}

} // namespace

// The module's ports, its last error and its read function are shared by the whole process, so
// CommReset() runs before and after each test. Each test also gets a new pseudo-terminal; most
// open it by its own path, some through a link.
class TestModComm final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Needed before any QSettings object exists, because Qt keeps the directory it finds
        // first; the COM names are looked up there.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    }
    void init()
    {
        // Also brings back the real read: tests that install recordingRead or failingRead do not
        // remove it themselves.
        CommReset();
        g_asked.clear();
        QVERIFY2(m_pty.open(), qPrintable(m_pty.errorString()));
    }
    void cleanup()
    {
        // The module lets go of the device before the master end closes, so no port is left open
        // on a dead terminal.
        CommReset();
        m_pty.closeMaster();
        m_pty.unlink();
    }

    void errorBeforeAnyFailure()
    {
        // A text already in the variable must be replaced even when there is no error. The number
        // is 0, and source and message are empty around the " - ".
        QString text = QStringLiteral("untouched");
        QCOMPARE(CommGetError(text), 0);
        QCOMPARE(text, QStringLiteral("Error (0):  - "));
    }

    void opensRawWithTheLineSettings_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("speed");
        // Rates, letter case and blanks vary; the last row also leaves out parity and stop, which
        // must not be an error.
        QTest::newRow("the reader's") << kSettings << int(B4800);
        QTest::newRow("9600, letter case") << "BAUD=9600 Parity=n DATA=8 Stop=1" << int(B9600);
        QTest::newRow("extra blanks") << "  baud=19200   data=8 " << int(B19200);
    }
    void opensRawWithTheLineSettings()
    {
        QFETCH(QString, settings);
        QFETCH(int, speed);
        QCOMPARE(CommOpen(1, m_pty.slavePath(), settings), 0);
        QVERIFY(CommIsOpen(1));

        // Master and slave share one set of line settings.
        termios t{};
        QCOMPARE(tcgetattr(m_pty.masterFd(), &t), 0);
        QCOMPARE(int(cfgetispeed(&t)), speed);
        // With VMIN 0 a read returns as soon as something is there, and VTIME counts in tenths of
        // a second: 10 is the 1000 ms after which it gives up.
        QCOMPARE(int(t.c_cc[VMIN]), 0);
        QCOMPARE(int(t.c_cc[VTIME]), 10); // the 1000 ms read bound
        // Line mode would hold bytes back until a line end, echo would send the receiver its own
        // sentences, and with signals on, some control bytes would be taken out of the data.
        QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        QCOMPARE(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));

        // Every byte arrives as it was sent: CR stays CR, high bytes stay, nothing echoes.
        QByteArray bytes("$GPGLL,4529.079,N,12251.708,W,172330.895,A\r\n\x01\x80\xff");
        QVERIFY(m_pty.write(bytes));
        QCOMPARE(readAll(1, bytes.size()), bytes);
        // Waits a moment at the master end: anything arriving there would be an echo.
        QVERIFY(m_pty.readAvailable(50).isEmpty());
    }

    // What the settings text does to line settings (a pseudo-terminal keeps its own
    // character size and parity, so these are checked on the settings themselves).
    void settingsTextSetsTheLine_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parity");
        QTest::addColumn<bool>("twoStopBits");
        QTest::addColumn<int>("iflagsOn");
        // The numbers are the expected termios bits. Keys left out fall back to 8 data bits, no
        // parity and one stop bit, as the shorter texts below show.
        QTest::newRow("the reader's") << kSettings << int(B4800) << int(CS8) << 0 << false << 0;
        QTest::newRow("even, 7 bits, 2 stops") << "baud=9600 parity=E data=7 stop=2" << int(B9600)
                                               << int(CS7) << int(PARENB) << true << 0;
        QTest::newRow("odd, 5 bits") << "baud=1200 parity=o data=5" << int(B1200) << int(CS5)
                                     << int(PARENB | PARODD) << false << 0;
        // CMSPAR turns odd parity into mark and even parity into space, so the two rows differ
        // only in PARODD.
        QTest::newRow("mark") << "baud=4800 parity=M" << int(B4800) << int(CS8)
                              << int(PARENB | PARODD | CMSPAR) << false << 0;
        QTest::newRow("space") << "baud=4800 parity=S" << int(B4800) << int(CS8)
                               << int(PARENB | CMSPAR) << false << 0;
        // Flow control by xon works in both directions, so both flags are expected.
        QTest::newRow("xon") << "baud=4800 xon=on" << int(B4800) << int(CS8) << 0 << false
                             << int(IXON | IXOFF);
    }
    void settingsTextSetsTheLine()
    {
        QFETCH(QString, settings);
        QFETCH(int, speed);
        QFETCH(int, size);
        QFETCH(int, parity);
        QFETCH(bool, twoStopBits);
        QFETCH(int, iflagsOn);
        const auto request = ParseLineSettings(settings);
        QVERIFY(request);
        // Start from a cooked, 7-bit, even line to see every part change.
        termios t{};
        // IXON, CS7, PARENB and CSTOPB are set on purpose: a setting that was only added and not
        // cleared first would leave them behind and fail the checks below.
        t.c_iflag = ICRNL | IXON;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cflag = CS7 | PARENB | CSTOPB;
        ApplyLineSettings(*request, t);
        QCOMPARE(int(cfgetispeed(&t)), speed);
        QCOMPARE(int(cfgetospeed(&t)), speed);
        QCOMPARE(int(t.c_cflag & CSIZE), size);
        // CMSPAR belongs in the mask, or mark and odd parity would look the same here.
        QCOMPARE(int(t.c_cflag & (PARENB | PARODD | CMSPAR)), parity);
        QCOMPARE(bool(t.c_cflag & CSTOPB), twoStopBits);
        QCOMPARE(int(t.c_iflag & (IXON | IXOFF)), iflagsOn);
        QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        QCOMPARE(t.c_iflag & ICRNL, tcflag_t(0));
        // CLOCAL makes the line ignore the modem's carrier signal, which a plain three-wire
        // receiver does not supply.
        QVERIFY(t.c_cflag & CLOCAL);
    }

    void mapsComNamesThroughTheSettingsFile()
    {
        QVERIFY(m_pty.linkAt(m_config.filePath(QStringLiteral("gps3"))));
        // "COM3" is no path: CommOpen() has to find this entry in the settings file and open the
        // device behind it.
        setSerialDevice(3, m_pty.linkPath());
        QCOMPARE(CommOpen(3, QStringLiteral("COM3"), kSettings), 0);
        QVERIFY(m_pty.write("$GPGLL\r\n"));
        QCOMPARE(readAll(3, 8), QByteArray("$GPGLL\r\n"));
        // An empty path removes the entry, because the settings file outlives this test.
        setSerialDevice(3, QString());
    }

    void badPortNumber_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("0") << 0;
        QTest::newRow("5") << 5;
        QTest::newRow("-1") << -1;
    }
    void badPortNumber()
    {
        QFETCH(int, port);
        // The path and the settings are good, so the number alone causes the 9. A negative one is
        // refused in the same way as one that is too large.
        QCOMPARE(CommOpen(int16_t(port), m_pty.slavePath(), kSettings), 9);
        QVERIFY(lastError().startsWith(QStringLiteral("Error (9): CommOpen - ")));
        QString text = QStringLiteral("stale");
        // A failed read must also clear the caller's text, or old data could be taken for new.
        QCOMPARE(CommRead(int16_t(port), text, 256), -1);
        QVERIFY(text.isEmpty());
        QVERIFY(lastError().startsWith(QStringLiteral("Error (9): CommRead - ")));
        QVERIFY(!CommIsOpen(int16_t(port)));
        CommClose(int16_t(port)); // harmless
    }

    void secondOpenOfAPortIsInUse()
    {
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        // The same device and settings as before: the port number being taken is enough. The -1 is
        // the module's own code, not an errno value.
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), -1);
        QString text;
        QCOMPARE(CommGetError(text), -1);
        QCOMPARE(text, QStringLiteral("Error (-1): CommOpen - Port in use."));
        QVERIFY(CommIsOpen(1)); // nothing else changed
    }

    void deviceHeldElsewhereIsRefused()
    {
        // Another port of this process holds the device.
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        // Port 2 is free, so this failure comes from the device, and unlike "Port in use." it
        // carries the system's error number. Port 2 stays closed and can be tried again.
        QCOMPARE(CommOpen(2, m_pty.slavePath(), kSettings), EBUSY);
        QCOMPARE(lastError(), QStringLiteral("Error (%1): CommOpen (CreateFile) - %2")
                                  .arg(EBUSY)
                                  .arg(strerrorText(EBUSY)));
        QVERIFY(!CommIsOpen(2));
        // Releases the device, or the open below would be refused before the lock could be tested.
        CommClose(1);

        // Another program holds it with a lock (root passes TIOCEXCL, not flock).
        const int other =
            ::open(QFile::encodeName(m_pty.slavePath()).constData(), O_RDWR | O_NOCTTY);
        // O_NOCTTY above keeps the terminal from becoming this process's controlling terminal.
        QVERIFY(other >= 0);
        // A flock belongs to the opened file, not to the process, so a second open in the same
        // process can stand in for another program. Closing it gives up the lock, and then the
        // port opens.
        QCOMPARE(flock(other, LOCK_EX | LOCK_NB), 0);
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), EBUSY);
        QVERIFY(!CommIsOpen(1));
        ::close(other);
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0); // free again
    }

    void missingDeviceStaysClosedAndOpensLater()
    {
        const QString path = m_config.filePath(QStringLiteral("receiver"));
        // The device itself could not be opened, so the port stays closed and the same call can be
        // repeated later. Failures after the device has opened behave differently, see
        // failureAfterTheDeviceOpenedLeavesThePortInUse().
        QCOMPARE(CommOpen(1, path, kSettings), ENOENT);
        QCOMPARE(lastError(), QStringLiteral("Error (%1): CommOpen (CreateFile) - %2")
                                  .arg(ENOENT)
                                  .arg(strerrorText(ENOENT)));
        QVERIFY(!CommIsOpen(1));
        QString text;
        // Reading a closed port fails already where the waiting bytes are counted, hence the
        // source named in the record.
        QCOMPARE(CommRead(1, text, 256), -1); // nothing to read from
        QVERIFY(lastError().contains(QStringLiteral("CommRead (ClearCommError)")));

        QVERIFY(m_pty.linkAt(path)); // plugged in
        QCOMPARE(CommOpen(1, path, kSettings), 0);
    }

    void failureAfterTheDeviceOpenedLeavesThePortInUse_data()
    {
        QTest::addColumn<QString>("device"); // empty: the pseudo-terminal
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("number");
        // The failing step is part of the record: "GetCommState" for a device that is no terminal,
        // "BuildCommDCB" for settings text that cannot be understood.
        const QString build = QStringLiteral("CommOpen (BuildCommDCB)");
        QTest::newRow("not a terminal")
            << "/dev/null" << kSettings << "CommOpen (GetCommState)" << int(ENOTTY);
        QTest::newRow("unknown rate") << ""
                                      << "baud=4801 parity=N data=8 stop=1" << build << int(EINVAL);
        QTest::newRow("bad parity") << ""
                                    << "baud=4800 parity=X data=8 stop=1" << build << int(EINVAL);
        QTest::newRow("9 data bits") << ""
                                     << "baud=4800 parity=N data=9 stop=1" << build << int(EINVAL);
        QTest::newRow("1.5 stop bits") << ""
                                       << "baud=4800 stop=1.5" << build << int(EINVAL);
        QTest::newRow("unknown key") << ""
                                     << "baud=4800 speed=fast" << build << int(EINVAL);
        QTest::newRow("no pairs") << ""
                                  << "4800,n,8,1" << build << int(EINVAL);
        QTest::newRow("empty") << ""
                               << "" << build << int(EINVAL);
        QTest::newRow("rate not a number") << ""
                                           << "baud=fast" << build << int(EINVAL);
    }
    void failureAfterTheDeviceOpenedLeavesThePortInUse()
    {
        QFETCH(QString, device);
        QFETCH(QString, settings);
        QFETCH(QString, source);
        QFETCH(int, number);
        const QString path = device.isEmpty() ? m_pty.slavePath() : device;
        QCOMPARE(CommOpen(1, path, settings), number);
        QCOMPARE(
            lastError(),
            QStringLiteral("Error (%1): %2 - %3").arg(number).arg(source, strerrorText(number)));
        // The device was opened before the step that failed, so the port counts as taken. Good
        // settings do not help on the second try; the caller has to close the port first.
        QVERIFY(CommIsOpen(1));
        QCOMPARE(CommOpen(1, path, kSettings), -1);
        QCOMPARE(lastError(), QStringLiteral("Error (-1): CommOpen - Port in use."));
    }

    // Only blanks go: the line break a system message ends with, and a tab, stay.
    void systemMessageText_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("as it is") << QByteArray("Input/output error") << "Input/output error";
        QTest::newRow("blanks at both ends")
            << QByteArray("  Access is denied.  ") << "Access is denied.";
        QTest::newRow("line break stays")
            << QByteArray(" Access is denied.\r\n") << "Access is denied.\r\n";
        // Here the text ends with the line break and not with a blank, so trimming stops there at
        // once.
        QTest::newRow("blanks before the line break stay")
            << QByteArray("Busy.  \n") << "Busy.  \n";
        QTest::newRow("tabs stay") << QByteArray("\tBusy\t") << "\tBusy\t";
        QTest::newRow("only blanks") << QByteArray("   ") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void systemMessageText()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);
        // constData() is zero-terminated and not null even for an empty QByteArray, so the last
        // row passes a valid empty string.
        QCOMPARE(SystemMessageText(raw.constData()), text);
    }

    void readCount_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("count");
        // The rule behind these rows: nothing waiting asks for 0; otherwise the larger of
        // `waiting` and `size`, but at most the 1024 bytes of the buffer.
        QTest::newRow("nothing waits") << 0 << 256 << 0;
        QTest::newRow("10 waiting asks the size") << 10 << 256 << 256;
        QTest::newRow("600 waiting asks 600") << 600 << 256 << 600;
        QTest::newRow("2000 waiting asks the buffer") << 2000 << 256 << 1024;
        QTest::newRow("size above the buffer") << 10 << 5000 << 1024;
        // A size of 0 does not stop the read: the larger of 10 and 0 is 10.
        QTest::newRow("size 0") << 10 << 0 << 10;
    }
    void readCount()
    {
        QFETCH(int, waiting);
        QFETCH(int, size);
        QFETCH(int, count);
        QCOMPARE(ReadCount(waiting, size), count);
    }

    // The counts real reads ask for, with the bytes in the terminal's queue: one read when one
    // buffer holds them (a tick's worth at 4800 baud), further reads for the rest.
    void readAsksTheCountRule_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<QList<int>>("asked");
        QTest::newRow("10") << 10 << QList<int>{256};
        QTest::newRow("600") << 600 << QList<int>{600};
        // With a start and a stop bit a byte takes 10 bits on the line, so 4800 baud is 480 bytes
        // a second and 960 in two.
        QTest::newRow("960, two seconds at 4800 baud") << 960 << QList<int>{960};
        // The first read is cut to 1024; 2000 - 1024 = 976 are left, more than the size of 256, so
        // the second asks for just those.
        QTest::newRow("2000") << 2000 << QList<int>{1024, 976};
    }
    void readAsksTheCountRule()
    {
        QFETCH(int, waiting);
        QFETCH(QList<int>, asked);
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        SetReadFunction(&recordingRead);
        QVERIFY(m_pty.write(QByteArray(waiting, 'x')));
        // The counts depend on what is waiting when CommRead() starts, so the read must not begin
        // before the last byte has arrived.
        QTRY_COMPARE(CommBytesWaiting(1), waiting);
        QString text;
        QCOMPARE(CommRead(1, text, 256), waiting);
        QCOMPARE(text, QString(waiting, QLatin1Char('x')));
        QCOMPARE(g_asked, std::vector<size_t>(asked.begin(), asked.end()));
        QCOMPARE(CommBytesWaiting(1), 0);
    }

    // More than the terminal's queue holds (4 KiB): the kernel hands on the rest only as reads
    // make room, and one call still takes all of it, in the order it came.
    void readTakesABacklogBeyondTheQueue()
    {
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        SetReadFunction(&recordingRead);
        QByteArray bytes;
        // Counting numbers instead of one repeated character, so a lost, doubled or swapped piece
        // shows up in the comparison.
        for (int i = 0; bytes.size() < 7000; ++i)
            bytes += QByteArray::number(i) + ' ';
        QVERIFY(m_pty.write(bytes));
        QTRY_VERIFY(CommBytesWaiting(1) >= 4000); // the queue is full, the rest held back
        QString text;
        // One look at the waiting count would not do: as reads make room, more bytes move up, so
        // CommRead() has to look again until nothing waits.
        QCOMPARE(CommRead(1, text, 256), int(bytes.size()));
        QCOMPARE(text.toLatin1(), bytes);
        // At least 4000 bytes wait at the start, so the first read is a full buffer. The later
        // counts depend on how fast the kernel refills the queue, so just their limit is checked.
        QCOMPARE(g_asked.front(), size_t(1024));
        for (const size_t count : g_asked)
            QVERIFY(count <= 1024);
    }

    void nothingWaitingReadsNothing()
    {
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        SetReadFunction(&recordingRead);
        QString text = QStringLiteral("stale");
        QCOMPARE(CommRead(1, text, 256), 0);
        QVERIFY(text.isEmpty());
        // The read function must not be called at all: on an empty line it could block for the
        // full second that VTIME allows.
        QVERIFY(g_asked.empty());
    }

    void readLetsPendingEventsRunFirst()
    {
        // A queued call runs only when events are processed, and nothing here does that except
        // CommRead().
        bool ran = false;
        QMetaObject::invokeMethod(
            this, [&] { ran = true; }, Qt::QueuedConnection);
        QString text;
        CommRead(1, text, 256); // the port is not even open: events still come first
        QVERIFY(ran);
    }

    void failedReadRecordsTheErrorFlags_data()
    {
        QTest::addColumn<int>("failWith"); // 0: end of file although bytes wait
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("staysOpen");
        // An error that does not mean the device is gone leaves the port open, so the next read
        // can go on; the others close it.
        QTest::newRow("EPROTO keeps the port") << int(EPROTO) << int(EPROTO) << true;
        QTest::newRow("EIO: device gone") << int(EIO) << int(EIO) << false;
        QTest::newRow("ENXIO: device gone") << int(ENXIO) << int(ENXIO) << false;
        QTest::newRow("ENODEV: device gone") << int(ENODEV) << int(ENODEV) << false;
        // An end of file sets no errno, so the module has to report EIO itself.
        QTest::newRow("end of file: device gone") << 0 << int(EIO) << false;
    }
    void failedReadRecordsTheErrorFlags()
    {
        QFETCH(int, failWith);
        QFETCH(int, number);
        QFETCH(bool, staysOpen);
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        QVERIFY(m_pty.write("$GPGLL,1,N,2,W\r\n"));
        // Without waiting bytes CommRead() would return 0 before reaching the read function, and
        // the failure would not happen.
        QTRY_VERIFY(CommBytesWaiting(1) > 0);
        g_failWith = failWith;
        SetReadFunction(&failingRead);
        QString text = QStringLiteral("stale");
        QCOMPARE(CommRead(1, text, 256), -1);
        QVERIFY(text.isEmpty());
        QString error;
        QCOMPARE(CommGetError(error), number);
        // A pseudo-terminal keeps no error counts: the flags are 0.
        QCOMPARE(error, QStringLiteral("Error (%1): CommRead (ReadFile) - %2  COMM Error Flags = 0")
                            .arg(number)
                            .arg(strerrorText(number)));
        QCOMPARE(CommIsOpen(1), staysOpen);
    }

    void deviceThatGoesAwayComesBack()
    {
        QVERIFY(m_pty.linkAt(m_config.filePath(QStringLiteral("ttyUSB0"))));
        const QString link = m_pty.linkPath();
        QCOMPARE(CommOpen(1, link, kSettings), 0);
        QVERIFY(m_pty.write("one\r\n"));
        QCOMPARE(readAll(1, 5), QByteArray("one\r\n"));

        m_pty.closeMaster(); // unplugged
        QString text;
        // With the master closed the failure shows up while counting the waiting bytes, before any
        // read, so the source is ClearCommError and not ReadFile.
        QCOMPARE(CommRead(1, text, 256), -1);
        QCOMPARE(lastError(), QStringLiteral("Error (%1): CommRead (ClearCommError) - %2")
                                  .arg(EIO)
                                  .arg(strerrorText(EIO)));
        // The module closes the port itself here. Otherwise the CommOpen() below would answer -1,
        // "Port in use."
        QVERIFY(!CommIsOpen(1));

        QVERIFY2(m_pty.reopen(), qPrintable(m_pty.errorString())); // plugged back, new device
        QCOMPARE(CommOpen(1, link, kSettings), 0);
        QVERIFY(m_pty.write("two\r\n"));
        QCOMPARE(readAll(1, 5), QByteArray("two\r\n"));
    }

    void resetClosesEverything()
    {
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0);
        // Fails on purpose, so that there is an error record for CommReset() to clear.
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), -1);
        CommReset();
        QVERIFY(!CommIsOpen(1));
        QCOMPARE(lastError(), QStringLiteral("Error (0):  - "));
        QCOMPARE(CommOpen(1, m_pty.slavePath(), kSettings), 0); // the device was let go
    }

private:
    // The counterpart of the lookup in CommOpen(). An empty path takes the entry out, so the port
    // is back to having no device set.
    void setSerialDevice(int n, const QString& path)
    {
        QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                    QStringLiteral("Ulvane"));
        const QString key = QStringLiteral("Serial/COM%1").arg(n);
        if (path.isEmpty())
            s.remove(key);
        else
            s.setValue(key, path);
        s.sync();
    }

    // Comes before m_pty, so the directory is still there when the pseudo-terminal is destroyed.
    QTemporaryDir m_config;
    PtyPair m_pty;
};

// Runs with an event loop but no display; queued calls and the QTRY checks need the loop.
QTEST_GUILESS_MAIN(TestModComm)
#include "tst_modcomm.moc"
