/*
 * Sends raw request bytes to a server on the local machine and parses what comes back into status,
 * headers and body. Get builds a request for SendRaw, which passes it to SendRawFrom; that one
 * reads until the connection closes and hands all the bytes to ParseAnswer. A failure at any step
 * gives a default HttpAnswer.
 */
#include "tests/server/HttpProbe.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace {

// Joins the chunks: "5\r\nhello\r\n0\r\n\r\n" gives "hello". Sizes are hexadecimal, and anything
// after a ";" is ignored.
bool DeChunk(const QByteArray& data, QByteArray& out)
{
    qsizetype pos = 0;
    while (true) {
        const qsizetype eol = data.indexOf("\r\n", pos);
        if (eol < 0)
            return false;
        bool ok = false;
        const qsizetype size =
            data.mid(pos, eol - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok)
            return false;
        pos = eol + 2;
        // The zero chunk ends the body; data that stops before it returns false.
        if (size == 0)
            return true;
        // The 2 is the line end that follows each chunk's data.
        if (pos + size + 2 > data.size())
            return false;
        out += data.mid(pos, size);
        pos += size + 2;
    }
}

} // namespace

bool ParseAnswer(const QByteArray& data, HttpAnswer& answer)
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // Leaves a "\r" on each line, which the trimmed() calls remove.
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2)
        return false;
    answer.status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Names are stored in lower case, so look them up that way.
        if (colon > 0)
            answer.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                  lines[i].mid(colon + 1).trimmed());
    }
    const QByteArray rest = data.mid(end + 4);
    if (answer.headers.value("transfer-encoding") == "chunked")
        return DeChunk(rest, answer.body);
    answer.body = rest.left(answer.headers.value("content-length", "0").toLongLong());
    return true;
}

HttpAnswer SendRaw(quint16 port, const QByteArray& request, int timeoutMs)
{
    return SendRawFrom({}, port, request, timeoutMs);
}

HttpAnswer SendRawFrom(const QByteArray& source, quint16 port, const QByteArray& request,
                       int timeoutMs)
{
    HttpAnswer answer;
    QTcpSocket socket;
    // Binding to a chosen local address makes the server see the request come from there.
    if (!source.isEmpty() && !socket.bind(QHostAddress(QString::fromLatin1(source))))
        return answer;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return answer;
    socket.write(request);
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    // Ends when the server closes; a connection kept open costs the whole timeout.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        data += socket.readAll();
    }
    data += socket.readAll();
    // Parsing may have filled in a part, so it is thrown away.
    if (!ParseAnswer(data, answer))
        answer = HttpAnswer{};
    return answer;
}

HttpAnswer Get(quint16 port, const QByteArray& target)
{
    // Asks the server to close, which ends the read loop early.
    return SendRaw(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}
