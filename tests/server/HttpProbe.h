#pragma once
// Raw HTTP/1.1 over a loopback QTcpSocket, for requests a browser-like client would tidy up
// ("/pictures/../x", oversized headers, bodies on GET) and for reading exactly what came back.

#include <QByteArray>
#include <QMap>

struct HttpAnswer
{
    int status = 0;                       // 0: no answer (connection closed or timed out)
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;                      // de-chunked
};

/// Sends `request` as it stands and reads until the server closes the connection.
HttpAnswer SendRaw(quint16 port, const QByteArray& request, int timeoutMs = 10000);
/// The same from the loopback address `source` (any of 127.0.0.0/8 on Linux).
HttpAnswer SendRawFrom(const QByteArray& source, quint16 port, const QByteArray& request,
                       int timeoutMs = 10000);

/// GET `target` with "Connection: close".
HttpAnswer Get(quint16 port, const QByteArray& target);

/// Parses one response from `data`; false when it is not a complete response.
bool ParseAnswer(const QByteArray& data, HttpAnswer& answer);
