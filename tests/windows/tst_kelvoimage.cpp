#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestCertificate.h"
#include "windows/KelvoImage.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

QByteArray encodedPicture(QSize size, QColor colour, const char* format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

// A PNG that does not compress: its body is large for its size.
QByteArray noisyPng(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, random.generate());
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

ScriptedAnswer picture(const QByteArray& body, const QByteArray& type = "image/png")
{
    ScriptedAnswer a;
    a.body = body;
    a.contentType = type;
    return a;
}

} // namespace

class TestKelvoImage final : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        fixture::trustTestCertificate();
        QVERIFY(m_server.listen());
    }
    void init()
    {
        m_server.clearRequests();
        m_panel = std::make_unique<KelvoImage>();
        m_panel->show();
        m_pictureBox = m_panel->findChild<QLabel*>(QStringLiteral("xx"));
        QVERIFY(m_pictureBox);
        m_spy = std::make_unique<QSignalSpy>(m_panel.get(), &KelvoImage::downloadFinished);
    }
    void cleanup()
    {
        m_spy.reset();
        m_panel.reset();
        m_server.dropConnections();
    }

    void defaultPicture()
    {
        QCOMPARE(m_panel->objectName(), QStringLiteral("thePicture"));
        QCOMPARE(m_panel->size(), QSize(320, 247));
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(300, 245));
        QCOMPARE(m_pictureBox->geometry(), QRect(8, 8, 304, 249));
        QCOMPARE(m_pictureBox->frameShape(), QFrame::Panel);
        QCOMPARE(m_pictureBox->frameShadow(), QFrame::Sunken);
        QCOMPARE(m_pictureBox->frameWidth(), 2);
        QVERIFY(!m_panel->DownloadPending());
    }

    void goodPicture_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("png as the default") << QByteArray("PNG") << QSize(300, 245);
        QTest::newRow("jpeg, bigger") << QByteArray("JPEG") << QSize(400, 300);
        QTest::newRow("bmp, smaller") << QByteArray("BMP") << QSize(50, 40);
        QTest::newRow("larger than the panel") << QByteArray("PNG") << QSize(700, 600);
    }
    void goodPicture()
    {
        QFETCH(QByteArray, format);
        QFETCH(QSize, size);
        // The main window's place for the panel: smaller than the box at its design size.
        m_panel->setGeometry(328, 40, 313, 225);
        m_server.setAnswer("/good", picture(encodedPicture(size, Qt::red, format.constData())));

        m_panel->Picture(m_server.origin() + QStringLiteral("/good"));
        QVERIFY(m_panel->DownloadPending());
        QTRY_COMPARE(m_spy->count(), 1);
        QCOMPARE(m_spy->at(0).at(0).toBool(), true);
        QVERIFY(!m_panel->DownloadPending());
        QCOMPARE(m_pictureBox->pixmap().size(), size);
        const QColor centre =
            m_pictureBox->pixmap().toImage().pixelColor(size.width() / 2, size.height() / 2);
        QVERIFY(centre.red() > 240 && centre.green() < 20); // JPEG is lossy
        QCOMPARE(m_pictureBox->geometry(), QRect(QPoint(8, 8), size + QSize(4, 4)));
        QCOMPARE(m_panel->geometry(), QRect(328, 40, 313, 225)); // clipped, never fitted
    }

    // Picture() returns before anything reaches the network: no nested event loop.
    void returnsAtOnce()
    {
        m_server.setAnswer("/good", picture(encodedPicture({10, 10}, Qt::blue, "PNG")));
        m_panel->Picture(m_server.origin() + QStringLiteral("/good"));
        QVERIFY(m_panel->DownloadPending());
        QVERIFY(m_server.requests().isEmpty());
        QCOMPARE(m_spy->count(), 0);
        QTRY_COMPARE(m_spy->count(), 1);
    }

    void secondCallWhilePendingIsDropped()
    {
        ScriptedAnswer slow = picture(encodedPicture({20, 20}, Qt::red, "PNG"));
        slow.delayMs = 200;
        m_server.setAnswer("/first", slow);
        m_server.setAnswer("/second", picture(encodedPicture({30, 30}, Qt::green, "PNG")));
        m_server.setAnswer("/third", picture(encodedPicture({40, 40}, Qt::blue, "PNG")));

        m_panel->Picture(m_server.origin() + QStringLiteral("/first"));
        m_panel->Picture(m_server.origin() + QStringLiteral("/second"));
        QTRY_COMPARE(m_spy->count(), 1);
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(20, 20));

        // Dropped, not queued: the next request after the completion is the one that counts.
        m_panel->Picture(m_server.origin() + QStringLiteral("/third"));
        QTRY_COMPARE(m_spy->count(), 2);
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(40, 40));
        const QList<RecordedRequest> requests = m_server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).path, QByteArray("/first"));
        QCOMPARE(requests.at(1).path, QByteArray("/third"));
    }

    void failedDownloadKeepsPicture_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        const QByteArray png = encodedPicture({60, 60}, Qt::red, "PNG");
        ScriptedAnswer truncated = picture(png);
        truncated.closeMidway = true;
        ScriptedAnswer svg =
            picture("<svg xmlns='http://www.w3.org/2000/svg' width='50' height='50'>"
                    "<rect width='50' height='50' fill='red'/></svg>",
                    "image/svg+xml");
        QTest::newRow("404") << ScriptedAnswer::status_(404, png);
        QTest::newRow("500") << ScriptedAnswer::status_(500, png);
        QTest::newRow("not a picture") << picture("this is text, not a picture", "image/png");
        QTest::newRow("empty body") << picture({});
        QTest::newRow("cut off midway") << truncated;
        QTest::newRow("svg is not accepted") << svg;
    }
    void failedDownloadKeepsPicture()
    {
        QFETCH(ScriptedAnswer, answer);
        m_server.setAnswer("/bad", answer);
        m_server.setAnswer("/good", picture(encodedPicture({70, 50}, Qt::green, "PNG")));
        const qint64 before = m_pictureBox->pixmap().cacheKey();

        m_panel->Picture(m_server.origin() + QStringLiteral("/bad"));
        QTRY_COMPARE(m_spy->count(), 1);
        QCOMPARE(m_spy->at(0).at(0).toBool(), false);
        QVERIFY(!m_panel->DownloadPending());
        QCOMPARE(m_pictureBox->pixmap().cacheKey(), before);
        QCOMPARE(m_pictureBox->geometry(), QRect(8, 8, 304, 249));

        m_panel->Picture(m_server.origin() + QStringLiteral("/good"));
        QTRY_COMPARE(m_spy->count(), 2);
        QCOMPARE(m_spy->at(1).at(0).toBool(), true);
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(70, 50));
    }

    // Each request goes to the server afresh, with no cache and no conditional headers, even
    // when the server offers validators.
    void sameUrlTwiceFetchesTwice()
    {
        ScriptedAnswer answer = picture(encodedPicture({25, 25}, Qt::red, "PNG"));
        answer.extraHeaders = {{"ETag", "\"v1\""},
                               {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                               {"Cache-Control", "max-age=3600"}};
        m_server.setAnswer("/same.png", answer);
        const QString url = m_server.origin() + QStringLiteral("/same.png");
        m_panel->Picture(url);
        QTRY_COMPARE(m_spy->count(), 1);
        m_panel->Picture(url);
        QTRY_COMPARE(m_spy->count(), 2);

        const QList<RecordedRequest> requests = m_server.requests();
        QCOMPARE(requests.size(), 2);
        for (const RecordedRequest& r : requests) {
            QCOMPARE(r.method, QByteArray("GET"));
            QCOMPARE(r.target, QByteArray("/same.png"));
            QCOMPARE(r.headers.value("cache-control"), QByteArray("no-cache"));
            QCOMPARE(r.headers.value("pragma"), QByteArray("no-cache"));
            QVERIFY(!r.headers.contains("if-none-match"));
            QVERIFY(!r.headers.contains("if-modified-since"));
        }
    }

    void cannotStart_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("empty") << QString();
        QTest::newRow("not a url") << QStringLiteral("not a url");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/picture.png");
        QTest::newRow("data") << QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
        QTest::newRow("no host") << QStringLiteral("http:///picture.png");
        QTest::newRow("bad port") << QStringLiteral("http://127.0.0.1:99999/picture.png");
    }
    void cannotStart()
    {
        QFETCH(QString, url);
        const qint64 before = m_pictureBox->pixmap().cacheKey();
        m_panel->Picture(url);
        QVERIFY(!m_panel->DownloadPending());
        QCOMPARE(m_spy->count(), 1);
        QCOMPARE(m_spy->at(0).at(0).toBool(), false);
        QCOMPARE(m_pictureBox->pixmap().cacheKey(), before);
        QVERIFY(m_server.requests().isEmpty());
    }

    void redirects_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("shown");
        QTest::newRow("to http") << QByteArray("/moved.png") << true;
        QTest::newRow("to https on another host") << QByteArray("https://localhost") << true;
        QTest::newRow("from https to http") << QByteArray("downgrade") << false;
        QTest::newRow("to file") << QByteArray("file:///etc/passwd") << false;
        QTest::newRow("to ftp") << QByteArray("ftp://127.0.0.1/moved.png") << false;
    }
    void redirects()
    {
        QFETCH(QByteArray, location);
        QFETCH(bool, shown);
        const ScriptedAnswer moved = picture(encodedPicture({33, 22}, Qt::red, "PNG"));
        m_server.setAnswer("/moved.png", moved);
        ScriptedHttpServer tls;
        QVERIFY(tls.listenTls());
        tls.setAnswer("/moved.png", moved);
        QString start = m_server.origin() + QStringLiteral("/old.png");
        if (location == "https://localhost") {
            location = QStringLiteral("https://localhost:%1/moved.png").arg(tls.port()).toLatin1();
        } else if (location == "downgrade") {
            start = tls.origin() + QStringLiteral("/old.png");
            location = (m_server.origin() + QStringLiteral("/moved.png")).toLatin1();
            tls.setAnswer("/old.png", ScriptedAnswer::redirect(location));
        }
        m_server.setAnswer("/old.png", ScriptedAnswer::redirect(location));

        m_panel->Picture(start);
        QTRY_COMPARE(m_spy->count(), 1);
        QCOMPARE(m_spy->at(0).at(0).toBool(), shown);
        QVERIFY(!m_panel->DownloadPending());
        QCOMPARE(m_pictureBox->pixmap().size(), shown ? QSize(33, 22) : QSize(300, 245));
    }

    void hangingServerTimesOut()
    {
        ScriptedAnswer hang;
        hang.hang = true;
        m_server.setAnswer("/hang.png", hang);
        m_panel->setTransferTimeout(300);
        m_panel->Picture(m_server.origin() + QStringLiteral("/hang.png"));
        QTRY_COMPARE_WITH_TIMEOUT(m_spy->count(), 1, 10000);
        QCOMPARE(m_spy->at(0).at(0).toBool(), false);
        QVERIFY(!m_panel->DownloadPending());
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(300, 245));
    }

    void oversizedBodyIsRefused()
    {
        const QByteArray big = noisyPng({64, 64});
        QVERIFY(big.size() > 4096);
        m_server.setAnswer("/big.png", picture(big));
        m_server.setAnswer("/small.png", picture(encodedPicture({10, 10}, Qt::red, "PNG")));
        m_panel->setMaximumBytes(4096);

        m_panel->Picture(m_server.origin() + QStringLiteral("/big.png"));
        QTRY_COMPARE(m_spy->count(), 1);
        QCOMPARE(m_spy->at(0).at(0).toBool(), false);
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(300, 245));

        m_panel->Picture(m_server.origin() + QStringLiteral("/small.png"));
        QTRY_COMPARE(m_spy->count(), 2);
        QCOMPARE(m_pictureBox->pixmap().size(), QSize(10, 10));
    }

    // A panel closed with its download in flight goes quietly.
    void destroyedWhilePending()
    {
        ScriptedAnswer hang;
        hang.hang = true;
        m_server.setAnswer("/hang.png", hang);
        m_panel->Picture(m_server.origin() + QStringLiteral("/hang.png"));
        QTRY_COMPARE(m_server.requests().size(), 1);
        m_spy.reset();
        m_panel.reset();
        QCoreApplication::sendPostedEvents(); // a stray completion, if any, would land here
        QCoreApplication::processEvents();
    }

private:
    ScriptedHttpServer m_server;
    std::unique_ptr<KelvoImage> m_panel;
    std::unique_ptr<QSignalSpy> m_spy;
    QLabel* m_pictureBox = nullptr;
};

QTEST_MAIN(TestKelvoImage)
#include "tst_kelvoimage.moc"
