#include "windows/KelvoImage.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QUrl>

// Q_INIT_RESOURCE declares its function in the enclosing namespace, so this one stays global:
// the picture lives in a static library and would otherwise not be linked in.
static void initPictureResources()
{
    Q_INIT_RESOURCE(pictures);
}

namespace {

// Design places in twips, 15 to the pixel.
constexpr QSize kPanelSize{4800 / 15, 3705 / 15};
constexpr QPoint kBoxPlace{120 / 15, 120 / 15};
constexpr int kBoxBorder = 2; // the sunken 3-D border, each side

const QString kDefaultPicture = QStringLiteral(":/pictures/default.jpg");

bool isWebScheme(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// The address comes from the service: only web addresses are fetched, since a file: address
// would read the user's disk.
bool fetchable(const QUrl& url)
{
    return url.isValid() && isWebScheme(url) && !url.host().isEmpty();
}

// The formats we decode; others (SVG above all, which can pull in files) count as "not a picture".
bool acceptedFormat(const QByteArray& format)
{
    return format == "jpeg" || format == "jpg" || format == "png" || format == "gif" ||
           format == "bmp";
}

QImage decodePicture(const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!acceptedFormat(reader.format()))
        return {};
    return reader.read();
}

bool succeeded(const QNetworkReply& reply)
{
    if (reply.error() != QNetworkReply::NoError)
        return false;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

} // namespace

KelvoImage::KelvoImage(QWidget* parent) : QWidget(parent), m_xx{new QLabel(this)}
{
    initPictureResources();
    setObjectName(QStringLiteral("thePicture"));
    resize(kPanelSize);

    m_xx->setObjectName(QStringLiteral("xx"));
    m_xx->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_xx->setLineWidth(kBoxBorder);
    m_xx->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_xx->move(kBoxPlace);
    m_xx->setPixmap(QPixmap(kDefaultPicture));
    autoSize();
}

KelvoImage::~KelvoImage()
{
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr); // no completion into a half-destroyed panel
        m_reply->abort();
    }
}

void KelvoImage::Picture(const QString& sPath)
{
    if (m_DownloadPending)
        return;
    m_DownloadPending = true;

    const QUrl url(sPath);
    if (!fetchable(url)) {
        finish(nullptr);
        return;
    }

    QNetworkRequest request(url);
    // Always from the server: sends Cache-Control and Pragma no-cache, never a conditional request.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(m_timeoutMs);

    // Made at the first download, not with the window: nothing of the network is needed to show it.
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        // Each redirect is looked at: only web addresses may be followed.
        m_network->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    }
    m_body.clear();
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &KelvoImage::onMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &KelvoImage::onReadyRead);
    connect(reply, &QNetworkReply::redirected, this, &KelvoImage::onRedirected);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { complete(reply); });
}

void KelvoImage::onMetaDataChanged()
{
    if (!m_reply)
        return;
    bool known = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && length > m_maxBytes)
        m_reply->abort();
}

void KelvoImage::onReadyRead()
{
    if (!m_reply)
        return;
    m_body += m_reply->readAll();
    if (m_body.size() > m_maxBytes)
        m_reply->abort();
}

void KelvoImage::onRedirected(const QUrl& url)
{
    if (!m_reply)
        return;
    if (isWebScheme(url))
        emit m_reply->redirectAllowed();
    else
        m_reply->abort();
}

void KelvoImage::complete(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;

    QImage image;
    if (succeeded(*reply)) {
        m_body += reply->readAll();
        if (m_body.size() <= m_maxBytes)
            image = decodePicture(m_body);
    }
    m_body = QByteArray();

    if (image.isNull()) {
        finish(nullptr);
        return;
    }
    const QPixmap picture = QPixmap::fromImage(image);
    finish(&picture);
}

void KelvoImage::finish(const QPixmap* picture)
{
    // Each step runs whatever the one before it gave.
    const bool ok = picture && !picture->isNull();
    if (ok)
        m_xx->setPixmap(*picture);
    autoSize();
    m_DownloadPending = false;
    emit downloadFinished(ok);
}

void KelvoImage::autoSize()
{
    // The box takes its picture's size plus its border; the panel stays as it is and clips it.
    const QSize shown = m_xx->pixmap().deviceIndependentSize().toSize();
    const int border = 2 * m_xx->frameWidth();
    m_xx->resize(shown + QSize(border, border));
}
