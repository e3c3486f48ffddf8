#include "windows/KelvoImage.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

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

// Only web addresses are fetched (a file: address would read the user's disk), every
// transfer fresh from the server; a redirect may go to any web address but never from https
// to http.
ulvane::FetchRules pictureRules()
{
    ulvane::FetchRules rules;
    rules.maxBytes = qint64(16) * 1024 * 1024;
    rules.timeoutMs = 30000;
    rules.deadlineMs = 60000;
    rules.redirects = ulvane::RedirectRule::AnyWeb;
    rules.only2xx = true;
    rules.fresh = true;
    return rules;
}

} // namespace

KelvoImage::KelvoImage(QWidget* parent)
    : QWidget(parent), m_pictureBox{new QLabel(this)}, m_rules{pictureRules()}
{
    initPictureResources();
    setObjectName(QStringLiteral("thePicture"));
    resize(kPanelSize);

    m_pictureBox->setObjectName(QStringLiteral("xx"));
    m_pictureBox->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_pictureBox->setLineWidth(kBoxBorder);
    m_pictureBox->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_pictureBox->move(kBoxPlace);
    m_pictureBox->setPixmap(QPixmap(kDefaultPicture));
    autoSize();
}

// The fetcher, a member, cancels a download in flight: no completion into a half-destroyed panel.
KelvoImage::~KelvoImage() = default;

void KelvoImage::Picture(const QString& url)
{
    if (m_downloadPending)
        return;
    m_downloadPending = true;
    // A URL that cannot be fetched is answered at once, before start returns.
    m_fetcher.start(url, m_rules, [this](const ulvane::FetchResult& result) { complete(result); });
}

void KelvoImage::complete(const ulvane::FetchResult& result)
{
    const QImage image =
        result.outcome == ulvane::FetchOutcome::Ok ? decodePicture(result.body) : QImage();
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
        m_pictureBox->setPixmap(*picture);
    autoSize();
    m_downloadPending = false;
    emit downloadFinished(ok);
}

void KelvoImage::autoSize()
{
    // The box takes its picture's size plus its border; the panel stays as it is and clips it.
    const QSize shown = m_pictureBox->pixmap().deviceIndependentSize().toSize();
    const int border = 2 * m_pictureBox->frameWidth();
    m_pictureBox->resize(shown + QSize(border, border));
}
