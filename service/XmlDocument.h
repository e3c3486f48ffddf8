#pragma once
// A small XML document in the manner of a DOM document: a synchronous load of a URL by HTTP
// GET, then relative paths (element names separated by slashes, optionally ending in one
// "@attribute" step) evaluated as XPath. A failed load leaves the document without a root
// element; nothing here throws.

#include "service/Fetch.h"

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <memory>
#include <vector>

class XmlNodeList;

/// One element or attribute of a document, or null. Keeps its document alive.
class XmlNode final
{
public:
    XmlNode() = default;
    XmlNode(std::shared_ptr<const pugi::xml_document> doc, pugi::xpath_node node);

    bool isNull() const { return !m_node; }
    /// The typed value of a node without a data type: an attribute's value, an element's text
    /// content (every text and CDATA below it, in document order). Empty for a null node.
    QString typedValue() const;
    XmlNode selectSingleNode(const QString& path) const;
    XmlNodeList selectNodes(const QString& path) const;

private:
    std::shared_ptr<const pugi::xml_document> m_doc;
    pugi::xpath_node m_node;
};

/// The nodes a path selects, in document order; item() is 0-based.
class XmlNodeList final
{
public:
    XmlNodeList() = default;
    XmlNodeList(std::shared_ptr<const pugi::xml_document> doc, pugi::xpath_node_set nodes);

    int length() const;
    /// Null when index is out of range.
    XmlNode item(int index) const;

private:
    std::shared_ptr<const pugi::xml_document> m_doc;
    pugi::xpath_node_set m_nodes;
};

class XmlDocument final
{
public:
    /// Why the last load gave no document.
    enum class LoadStatus {
        Ok,
        NotLoaded,       // nothing loaded yet
        BadUrl,          // not an absolute http or https URL
        NetworkError,    // refused, reset, unknown host, ...
        TimedOut,        // no progress within the time-out, or past the deadline
        HttpStatus,      // an answer other than 2xx
        TooLarge,        // the answer passed the size cap
        RedirectRefused, // a redirect to another host, or from https to http
        NotXml,          // the answer did not parse as XML
    };

    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    /// Loading is always synchronous; the property is kept for callers written that way.
    void setAsync(bool async) { m_async = async; }
    bool async() const { return m_async; }

    /// HTTP GET of url, sent as written (no re-encoding), waiting for the answer in a local
    /// event loop that holds user input back (FetchNow with loadRules()). True when an XML
    /// document came back.
    bool load(const QString& url);
    /// Parses text as the document (true when it is XML with a root element).
    bool loadXml(const QByteArray& text);

    LoadStatus loadStatus() const { return m_status; }
    /// HTTP status of the last load's answer, 0 when none came.
    int httpStatus() const { return m_httpStatus; }
    bool hasRoot() const;

    XmlNode selectSingleNode(const QString& path) const;
    XmlNodeList selectNodes(const QString& path) const;

    /// The time-out without progress and the size cap of every load (30 s, 32 MiB).
    static void setLoadLimits(int timeoutMs, qint64 maxBytes);
    /// Every limit back to its default.
    /// The time from its start within which a load must be whole, whatever arrives (60 s).
    static void setLoadDeadline(int deadlineMs);
    static void resetLoadLimits();
    static int loadTimeoutMs();
    static qint64 loadMaxBytes();
    /// What every load fetches with: the limits above, redirects within the host (http may
    /// become https, never the other way), only 2xx answers, the service's cookies kept for
    /// the run.
    static ulvane::FetchRules loadRules();

private:
    XmlNode documentNode() const;

    std::shared_ptr<pugi::xml_document> m_doc;
    LoadStatus m_status = LoadStatus::NotLoaded;
    int m_httpStatus = 0;
    bool m_async = true;
};
