#include "service/XmlDocument.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <exception>
#include <optional>

namespace {

constexpr int DefaultTimeoutMs = 30000;
constexpr qint64 DefaultMaxBytes = qint64(32) * 1024 * 1024;

std::atomic<int> g_timeoutMs{DefaultTimeoutMs};
std::atomic<qint64> g_maxBytes{DefaultMaxBytes};

// One manager for every load made on the application's thread; a load from another thread
// gets a manager of its own for that load (a manager serves only the thread that made it).
QNetworkAccessManager* applicationManager()
{
    static QPointer<QNetworkAccessManager> manager;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    if (!manager) {
        // Not a child of the application: children go only after the application has left,
        // and a manager deleted then can still have its network thread deliver to it (a crash
        // at exit). The post routine deletes it while the application is whole.
        manager = new QNetworkAccessManager;
        qAddPostRoutine([] { delete manager.data(); });
    }
    return manager;
}

// "id", "title": a bare child element name, which needs no XPath engine.
bool isPlainName(const QByteArray& path)
{
    if (path.isEmpty())
        return false;
    const auto first = static_cast<unsigned char>(path.front());
    if (!(std::isalpha(first) || first == '_'))
        return false;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || u == '_' || u == '-' || u == '.'))
            return false;
    }
    return true;
}

pugi::xpath_node selectFirst(const pugi::xpath_node& context, const QString& path)
{
    const pugi::xml_node node = context.node();
    if (!node)
        return {}; // an attribute has no children
    const QByteArray utf8 = path.toUtf8();
    if (isPlainName(utf8))
        return pugi::xpath_node(node.child(utf8.constData()));
    try {
        return node.select_node(utf8.constData());
    } catch (const std::exception&) {
        return {}; // not a path, or out of memory: nothing selected
    }
}

pugi::xpath_node_set selectAll(const pugi::xpath_node& context, const QString& path)
{
    const pugi::xml_node node = context.node();
    if (!node)
        return {};
    try {
        pugi::xpath_node_set nodes = node.select_nodes(path.toUtf8().constData());
        nodes.sort();
        return nodes;
    } catch (const std::exception&) {
        return {};
    }
}

// Every text and CDATA node below node, in document order; walked without recursion so a
// deeply nested answer cannot exhaust the stack.
QString textContent(const pugi::xml_node& top)
{
    QByteArray out;
    pugi::xml_node n = top.first_child();
    while (n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            out += n.value();
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != top && !n.next_sibling())
            n = n.parent();
        if (!n || n == top)
            break;
        n = n.next_sibling();
    }
    return QString::fromUtf8(out);
}

// The parser also takes fragments; a document has exactly one root element and no text
// outside it.
bool isOneDocument(const pugi::xml_document& doc)
{
    int elements = 0;
    for (const pugi::xml_node& n : doc.children()) {
        if (n.type() == pugi::node_element)
            ++elements;
        else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            return false;
    }
    return elements == 1;
}

bool sameSchemeAndHost(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

XmlNode::XmlNode(std::shared_ptr<const pugi::xml_document> doc, pugi::xpath_node node)
    : m_doc(std::move(doc)), m_node(node)
{
}

QString XmlNode::typedValue() const
{
    if (const pugi::xml_attribute a = m_node.attribute())
        return QString::fromUtf8(a.value());
    if (const pugi::xml_node n = m_node.node()) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            return QString::fromUtf8(n.value());
        return textContent(n);
    }
    return {};
}

XmlNode XmlNode::selectSingleNode(const QString& path) const
{
    const pugi::xpath_node found = selectFirst(m_node, path);
    return found ? XmlNode(m_doc, found) : XmlNode();
}

XmlNodeList XmlNode::selectNodes(const QString& path) const
{
    return XmlNodeList(m_doc, selectAll(m_node, path));
}

// ---------------------------------------------------------------------------------------------

XmlNodeList::XmlNodeList(std::shared_ptr<const pugi::xml_document> doc, pugi::xpath_node_set nodes)
    : m_doc(std::move(doc)), m_nodes(std::move(nodes))
{
}

int XmlNodeList::length() const
{
    return static_cast<int>(std::min<size_t>(m_nodes.size(), size_t(INT_MAX)));
}

XmlNode XmlNodeList::item(int index) const
{
    if (index < 0 || index >= length())
        return {};
    return XmlNode(m_doc, m_nodes[static_cast<size_t>(index)]);
}

// ---------------------------------------------------------------------------------------------

XmlDocument::XmlDocument() : m_doc(std::make_shared<pugi::xml_document>()) {}

XmlDocument::~XmlDocument() = default;

bool XmlDocument::load(const QString& url)
{
    m_doc = std::make_shared<pugi::xml_document>();
    m_httpStatus = 0;

    // Tolerant parsing keeps the text as composed: what is encoded stays encoded, "!" stays "!".
    const QUrl target(url, QUrl::TolerantMode);
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.isRelative() || target.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        m_status = LoadStatus::BadUrl;
        return false;
    }

    std::optional<QNetworkAccessManager> ownManager;
    QNetworkAccessManager* manager = applicationManager();
    if (!manager) {
        if (!QCoreApplication::instance()) {
            m_status = LoadStatus::NetworkError; // no event loop to wait in
            return false;
        }
        manager = &ownManager.emplace();
    }

    QNetworkRequest request(target);
    request.setTransferTimeout(loadTimeoutMs());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    const qint64 maxBytes = loadMaxBytes();
    std::unique_ptr<QNetworkReply> reply(manager->get(request));
    QByteArray body;
    LoadStatus abortReason = LoadStatus::Ok;
    QNetworkReply* r = reply.get();
    const auto abortWith = [&](LoadStatus why) {
        if (abortReason == LoadStatus::Ok)
            abortReason = why;
        r->abort();
    };

    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&] {
        bool known = false;
        const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maxBytes)
            abortWith(LoadStatus::TooLarge);
    });
    QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
        body += r->read(maxBytes + 1 - body.size());
        if (body.size() > maxBytes)
            abortWith(LoadStatus::TooLarge);
    });
    QObject::connect(r, &QNetworkReply::redirected, r, [&](const QUrl& to) {
        if (sameSchemeAndHost(to, target)) {
            body.clear();
            emit r->redirectAllowed();
        } else {
            abortWith(LoadStatus::RedirectRefused);
        }
    });
    if (!r->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (abortReason == LoadStatus::Ok && r->isOpen() && body.size() <= maxBytes)
        body += r->read(maxBytes + 1 - body.size());
    m_httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = r->error();
    reply.reset();

    if (abortReason != LoadStatus::Ok) {
        m_status = abortReason;
    } else if (body.size() > maxBytes) {
        m_status = LoadStatus::TooLarge;
    } else if (error == QNetworkReply::OperationCanceledError ||
               error == QNetworkReply::TimeoutError) {
        m_status = LoadStatus::TimedOut; // the transfer time-out is the only other abort
    } else if (m_httpStatus != 0 && (m_httpStatus < 200 || m_httpStatus > 299)) {
        m_status = LoadStatus::HttpStatus;
    } else if (error != QNetworkReply::NoError) {
        m_status = LoadStatus::NetworkError;
    } else {
        return loadXml(body);
    }
    return false;
}

bool XmlDocument::loadXml(const QByteArray& text)
{
    auto doc = std::make_shared<pugi::xml_document>();
    // These options skip a DOCTYPE and leave entity references other than the five predefined
    // ones as they stand: nothing is expanded, nothing is fetched or read. Fragment mode keeps
    // text outside the root, so that isOneDocument can refuse it.
    const pugi::xml_parse_result result =
        doc->load_buffer(text.constData(), static_cast<size_t>(text.size()),
                         pugi::parse_default | pugi::parse_fragment, pugi::encoding_auto);
    if (!result || !isOneDocument(*doc)) {
        m_doc = std::make_shared<pugi::xml_document>();
        m_status = LoadStatus::NotXml;
        return false;
    }
    m_doc = std::move(doc);
    m_status = LoadStatus::Ok;
    return true;
}

bool XmlDocument::hasRoot() const
{
    return static_cast<bool>(m_doc->document_element());
}

XmlNode XmlDocument::documentNode() const
{
    return XmlNode(m_doc, pugi::xpath_node(*m_doc));
}

XmlNode XmlDocument::selectSingleNode(const QString& path) const
{
    return documentNode().selectSingleNode(path);
}

XmlNodeList XmlDocument::selectNodes(const QString& path) const
{
    return documentNode().selectNodes(path);
}

void XmlDocument::setLoadLimits(int timeoutMs, qint64 maxBytes)
{
    g_timeoutMs = timeoutMs > 0 ? timeoutMs : DefaultTimeoutMs;
    g_maxBytes = maxBytes >= 0 ? maxBytes : DefaultMaxBytes;
}

void XmlDocument::resetLoadLimits()
{
    setLoadLimits(DefaultTimeoutMs, DefaultMaxBytes);
}

int XmlDocument::loadTimeoutMs()
{
    return g_timeoutMs;
}

qint64 XmlDocument::loadMaxBytes()
{
    return g_maxBytes;
}
