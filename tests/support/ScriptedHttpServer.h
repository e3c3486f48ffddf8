#pragma once
// A scripted HTTP/1.1 server on loopback for tests: it records every request's raw target and
// headers and answers what the test scripted for the request's path. It runs on the thread
// that made it, so it answers while that thread runs an event loop (a synchronous load's
// local loop included).

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <memory>

struct ScriptedAnswer
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "text/xml; charset=utf-8";
    int delayMs = 0;          // answer after this long
    bool hang = false;        // accept, read, never answer
    bool closeMidway = false; // send the headers and half the body, then close
    bool omitLength = false;  // no Content-Length: the body ends when the server closes
    int trickleMs = 0;        // send the headers, then the body one byte every trickleMs
    QList<QPair<QByteArray, QByteArray>> extraHeaders;

    static ScriptedAnswer xml(const QByteArray& body)
    {
        ScriptedAnswer a;
        a.body = body;
        return a;
    }
    static ScriptedAnswer status_(int code, const QByteArray& body = {})
    {
        ScriptedAnswer a;
        a.status = code;
        a.body = body;
        return a;
    }
    /// A 302 to location, with a body of its own (which is never the answer).
    static ScriptedAnswer redirect(const QByteArray& location)
    {
        ScriptedAnswer a = status_(302, "moved");
        a.extraHeaders.append({"Location", location});
        return a;
    }
};

struct RecordedRequest
{
    QByteArray method;
    QByteArray target;                    // raw, as sent: path and query, undecoded
    QByteArray path;                      // target up to "?"
    QByteArray query;                     // after "?", undecoded
    QMap<QByteArray, QByteArray> headers; // lower-case names
};

class ScriptedHttpServer final : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    bool listen();
    /// Listens for https instead, with the certificate of tests/support/TestCertificate.h.
    bool listenTls();
    /// A loopback port that was free a moment ago and on which nothing listens now.
    static quint16 closedPort();
    quint16 port() const;
    /// "http://127.0.0.1:<port>", or https in TLS mode.
    QString origin() const;

    /// The answer for every request whose path is `path` (no query).
    void setAnswer(const QByteArray& path, const ScriptedAnswer& answer);
    /// Answers used once each, in order, before the standing answer of that path.
    void enqueueAnswer(const QByteArray& path, const ScriptedAnswer& answer);
    /// The answer for paths with no answer of their own (404 by default).
    void setDefaultAnswer(const ScriptedAnswer& answer);

    QList<RecordedRequest> requests() const { return m_requests; }
    /// Requests whose path ends with `suffix` (such as "/FindNear").
    QList<RecordedRequest> requestsTo(const QByteArray& suffix) const;
    void clearRequests() { m_requests.clear(); }
    /// Closes every open connection (hanging ones included).
    void dropConnections();

signals:
    void requestReceived(const RecordedRequest& request);

private:
    void onNewConnection();
    void onReadyRead(class QTcpSocket* socket);
    void respond(class QTcpSocket* socket, const ScriptedAnswer& answer, bool keepAlive);
    static void trickle(class QTcpSocket* socket, const QByteArray& body, int intervalMs,
                        bool close);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QMap<QByteArray, ScriptedAnswer> m_answers;
    QMap<QByteArray, QList<ScriptedAnswer>> m_queued;
    ScriptedAnswer m_default;
    QList<RecordedRequest> m_requests;
    QList<QPointer<class QTcpSocket>> m_sockets;
};
