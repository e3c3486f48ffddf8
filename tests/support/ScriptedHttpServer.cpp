/*
 * Plays an HTTP server on a loopback port, plain or over TLS, driven by the Qt event loop. Each
 * request head is cut from the connection's buffer, parsed, recorded and announced by a signal;
 * then it is answered from the path's queue, its standing answer or the default, in that order. An
 * answer can be late, held back, cut off or sent byte by byte, to act out a slow or broken server.
 */
#include "tests/support/ScriptedHttpServer.h"

#include "tests/support/TestCertificate.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

ScriptedHttpServer::ScriptedHttpServer(QObject* parent)
    : QObject(parent), m_server(std::make_unique<QTcpServer>())
{
    // A path that nobody scripted is answered at once instead of leaving the client waiting.
    m_default.status = 404;
    m_default.body = "not found";
    m_default.contentType = "text/plain";
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    dropConnections();
}

// The signal is connected here and not in the constructor because listenTls() puts another server
// in place first.
bool ScriptedHttpServer::listen()
{
    // A TLS server hands a connection over once its handshake is done, a plain one at once.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this,
            &ScriptedHttpServer::onNewConnection, Qt::UniqueConnection);
    // Port 0 lets the system choose; port() and origin() tell the result.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

bool ScriptedHttpServer::listenTls()
{
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(fixture::testCertificate());
    config.setPrivateKey(fixture::testKey());
    // The client is not asked for a certificate of its own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(config);
    m_server = std::move(server);
    m_tls = true;
    return listen();
}

// Binds a free port and releases it again, so a connection there is refused as long as nobody else
// takes it. 0 when none could be bound.
quint16 ScriptedHttpServer::closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

quint16 ScriptedHttpServer::port() const
{
    return m_server->serverPort();
}

QString ScriptedHttpServer::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port());
}

void ScriptedHttpServer::setAnswer(const QByteArray& path, const ScriptedAnswer& answer)
{
    m_answers.insert(path, answer);
}

void ScriptedHttpServer::enqueueAnswer(const QByteArray& path, const ScriptedAnswer& answer)
{
    // Each queued answer serves one request, in the order added; once the queue is empty, the
    // answer of setAnswer() or the default applies again.
    m_queued[path].append(answer);
}

void ScriptedHttpServer::setDefaultAnswer(const ScriptedAnswer& answer)
{
    m_default = answer;
}

QList<RecordedRequest> ScriptedHttpServer::requestsTo(const QByteArray& suffix) const
{
    QList<RecordedRequest> out;
    for (const auto& r : m_requests)
        if (r.path.endsWith(suffix))
            out.append(r);
    return out;
}

void ScriptedHttpServer::dropConnections()
{
    // abort() closes at once and discards unsent data, unlike disconnectFromHost().
    for (const auto& s : m_sockets)
        if (s)
            s->abort();
    m_sockets.clear();
}

void ScriptedHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        m_sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // The buffer property and any trickle timer go with the socket.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ScriptedHttpServer::onReadyRead(QTcpSocket* socket)
{
    // A head may come in pieces, or several may come together. What follows the last complete head
    // is kept on the socket, so connections do not mix.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        // value() gives an empty text for a missing part, so a malformed request line is recorded
        // and not read out of range.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest req;
        req.method = requestLine.value(0);
        req.target = requestLine.value(1);
        // The target "/a?x=1" gives the path "/a" and the query "x=1".
        const qsizetype q = req.target.indexOf('?');
        req.path = q < 0 ? req.target : req.target.left(q);
        req.query = q < 0 ? QByteArray() : req.target.mid(q + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines without a colon or a name. Names are stored in lower case, which the
            // "connection" lookup below relies on.
            if (colon > 0)
                req.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
        }
        m_requests.append(req);
        // Sent before the answer is chosen, so a directly connected slot can still script the
        // answer to this very request.
        emit requestReceived(req);

        ScriptedAnswer answer = m_default;
        if (auto it = m_queued.find(req.path); it != m_queued.end() && !it->isEmpty())
            answer = it->takeFirst();
        else if (m_answers.contains(req.path))
            answer = m_answers.value(req.path);
        const bool keepAlive = req.headers.value("connection").toLower() != "close";
        // The request stays recorded and a queued answer is used up, but nothing is sent.
        if (answer.hang)
            continue;
        if (answer.delayMs > 0) {
            // The client may be gone when the timer fires; the guard is null then.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(answer.delayMs, this, [this, guard, answer, keepAlive] {
                if (guard)
                    respond(guard, answer, keepAlive);
            });
        } else {
            respond(socket, answer, keepAlive);
        }
    }
    socket->setProperty("buffer", buffer);
}

void ScriptedHttpServer::respond(QTcpSocket* socket, const ScriptedAnswer& answer, bool keepAlive)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    // Without a length only the end of the connection marks the end of the body, so omitLength
    // closes it even for a keep-alive client.
    if (!answer.omitLength)
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto& [name, value] : answer.extraHeaders)
        out += name + ": " + value + "\r\n";
    if (!keepAlive || answer.omitLength)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (answer.trickleMs > 0) {
        socket->write(out);
        trickle(socket, answer.body, answer.trickleMs, !keepAlive || answer.omitLength);
        return;
    }
    if (answer.closeMidway) {
        // Content-Length still names the whole body: of 10 bytes announced, 5 arrive before the
        // close.
        socket->write(out + answer.body.left(answer.body.size() / 2));
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    socket->write(out + answer.body);
    // Data already written is still sent before the connection closes.
    if (!keepAlive || answer.omitLength)
        socket->disconnectFromHost();
}

void ScriptedHttpServer::trickle(QTcpSocket* socket, const QByteArray& body, int intervalMs,
                                 bool close)
{
    auto* timer = new QTimer(socket); // goes with the connection
    // The count is shared because the lambda cannot change its own copies; the body is copied
    // because it must outlive this call.
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket, [socket, timer, body, sent, close] {
        // The end comes one tick after the last byte: 3 bytes at 20 ms go out at 20, 40 and 60 ms,
        // and the close follows at 80.
        if (*sent >= body.size()) {
            timer->stop();
            if (close)
                socket->disconnectFromHost();
            return;
        }
        socket->write(body.mid((*sent)++, 1));
    });
    timer->start(intervalMs);
}
