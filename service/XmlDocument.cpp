/*
 * Loads XML over HTTP or from bytes, checks that it is one whole document, and answers path
 * queries on it. A load runs from FetchNow through the parser in loadXml; queries start at the
 * document node and hand out nodes and lists that share ownership of the tree. A load swaps in a
 * new tree and leaves the old one untouched, so nodes taken earlier stay valid. The load limits
 * are shared by all documents of the process.
 */
#include "service/XmlDocument.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <exception>

using ulvane::FetchNow;
using ulvane::FetchOutcome;
using ulvane::FetchResult;
using ulvane::FetchRules;
using ulvane::RedirectRule;

namespace {

constexpr int DefaultTimeoutMs = 30000;
constexpr qint64 DefaultMaxBytes = qint64(32) * 1024 * 1024;
constexpr int DefaultDeadlineMs = 60000;

// Process-wide, so a load on one thread may read them while another thread sets them.
std::atomic<int> g_timeoutMs{DefaultTimeoutMs};
std::atomic<qint64> g_maxBytes{DefaultMaxBytes};
std::atomic<int> g_deadlineMs{DefaultDeadlineMs};

// There is no default label, so a compiler can warn when FetchOutcome grows; the return after the
// switch serves a value outside the enumeration.
XmlDocument::LoadStatus statusOf(FetchOutcome outcome)
{
    using S = XmlDocument::LoadStatus;
    switch (outcome) {
    case FetchOutcome::Ok:
        return S::Ok;
    case FetchOutcome::BadUrl:
        return S::BadUrl;
    case FetchOutcome::NetworkError:
        return S::NetworkError;
    case FetchOutcome::TimedOut:
        return S::TimedOut;
    case FetchOutcome::HttpStatus:
        return S::HttpStatus;
    case FetchOutcome::TooLarge:
        return S::TooLarge;
    case FetchOutcome::RedirectRefused:
        return S::RedirectRefused;
    }
    return S::NetworkError;
}

// "id", "title": a bare child element name, which needs no XPath engine.
bool isPlainName(const QByteArray& path)
{
    if (path.isEmpty())
        return false;
    // The cast matters: isalpha and isalnum are undefined for a negative char, which a byte of a
    // non-ASCII name can be.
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
    // The first child of that name is also what XPath would select first. "id" takes this short
    // way; "kelvo/@returncode" fails the name test at its slash and goes to the engine.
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
        // pugixml does not promise a sorted set, and ReadNearLocation relies on document order to
        // find the last element.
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
        // Nothing below n is left: climb to a node with a next sibling, but not past top, or text
        // after the element would be taken in. If top holds x, an element around y, and z, the
        // walk climbs from y to its element, steps to z, then climbs to top and ends with "xyz".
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
    // Whitespace alone makes no text node under the parse options used, so a line break after the
    // XML declaration does no harm. Two roots, or none as in an empty body, fail the count.
    for (const pugi::xml_node& n : doc.children()) {
        if (n.type() == pugi::node_element)
            ++elements;
        else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            return false;
    }
    return elements == 1;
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
    // A null node selects nothing and gives null again, so steps can be chained without a test
    // between them.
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
    // Emptied before the request: FetchNow runs an event loop, and code that reads this document
    // meanwhile finds no root instead of the previous answer. A failed fetch leaves it so.
    m_doc = std::make_shared<pugi::xml_document>();
    const FetchResult answer = FetchNow(url, loadRules());
    // Stored before the outcome is judged, so a 404 can still be read after the failed load.
    m_httpStatus = answer.httpStatus;
    if (answer.outcome != FetchOutcome::Ok) {
        m_status = statusOf(answer.outcome);
        return false;
    }
    return loadXml(answer.body);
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
        // pugixml can leave what it parsed before an error in the tree, so a new empty document
        // takes its place and hasRoot() is false.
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
    // Paths start above the root element, so they name it first, as in "kelvo/@returncode".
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
    // A cap of 0 bytes is accepted as such and only a negative value means the default, whereas
    // for the time-out 0 already does.
    g_maxBytes = maxBytes >= 0 ? maxBytes : DefaultMaxBytes;
}

void XmlDocument::setLoadDeadline(int deadlineMs)
{
    // 0 gives 60000 ms here, so the no-deadline setting of FetchRules cannot be reached this way.
    g_deadlineMs = deadlineMs > 0 ? deadlineMs : DefaultDeadlineMs;
}

void XmlDocument::resetLoadLimits()
{
    setLoadLimits(DefaultTimeoutMs, DefaultMaxBytes);
    setLoadDeadline(DefaultDeadlineMs);
}

int XmlDocument::loadTimeoutMs()
{
    return g_timeoutMs;
}

qint64 XmlDocument::loadMaxBytes()
{
    return g_maxBytes;
}

FetchRules XmlDocument::loadRules()
{
    FetchRules rules;
    rules.maxBytes = g_maxBytes;
    rules.timeoutMs = g_timeoutMs;
    rules.deadlineMs = g_deadlineMs;
    rules.redirects = RedirectRule::SameHost;
    rules.only2xx = true; // an answer other than 2xx is a failed load, whatever its body
    rules.cookies = true; // a service may keep its session in a cookie
    return rules;
}
