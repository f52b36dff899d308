/*
 * Runs the one-shot loopback HTTP server that catches the OAuth redirect. listen binds one or two
 * QTcpServers as children. Each accepted connection's bytes gather in _pending until a full
 * request head arrives; it is then either refused with a short plain-text answer or taken as the
 * redirect, whose parameters are stored and announced by redirectReceived. waitForRedirect returns
 * the stored parameters, answer writes the page to the kept socket, and close removes servers and
 * sockets.
 */
#include "app/services/auth/loopback_listener.h"

#include "base/errors.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroSignal>

namespace tolvane {

namespace {

// A request head larger than this is no browser redirect of ours.
constexpr qsizetype maxRequestHead = 16 * 1024;
// Another program may hold [::1] on the port the system gave us for 127.0.0.1: try a new port.
constexpr int bindAttempts = 8;

// Keeps an absent parameter (none) apart from a present empty one such as "code=" (an empty text).
std::optional<QString> parameter(const QUrlQuery &query, const QString &name)
{
    if (!query.hasQueryItem(name))
        return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

// An exact Content-Length with Connection: close lets the browser read the whole page before the
// socket shuts; no-store keeps it out of caches.
QByteArray response(const QByteArray &statusLine, const QByteArray &contentType,
                    const QByteArray &body)
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

LoopbackListener::LoopbackListener() = default;

LoopbackListener::~LoopbackListener()
{
    close();
}

void LoopbackListener::listen()
{
    close();
    QString failure;
    for (int attempt = 0; attempt < bindAttempts; ++attempt) {
        auto *v4 = new QTcpServer(this);
        if (!v4->listen(QHostAddress::LocalHost, 0)) {
            failure = v4->errorString();
            delete v4;
            break;
        }
        auto *v6 = new QTcpServer(this);
        // The IPv6 server must take the same port, so that one redirect URI with that port reaches
        // either address.
        const bool both = v6->listen(QHostAddress::LocalHostIPv6, v4->serverPort());
        if (!both && v6->serverError() == QAbstractSocket::AddressInUseError &&
            attempt + 1 < bindAttempts) {
            delete v6;
            delete v4;
            continue;
        }
        _port = v4->serverPort();
        _servers.push_back(v4);
        if (both)
            _servers.push_back(v6);
        else
            delete v6; // no IPv6 loopback here: 127.0.0.1 alone
        for (const auto &server : _servers) {
            QTcpServer *raw = server.data();
            connect(raw, &QTcpServer::newConnection, this, [this, raw] { acceptFrom(raw); });
        }
        return;
    }
    throw Error(
        QStringLiteral("Could not listen on a loopback port for the sign-in: %1").arg(failure));
}

bool LoopbackListener::listensOnIpv6() const
{
    for (const auto &server : _servers)
        if (server && server->isListening() &&
            server->serverAddress() == QHostAddress::LocalHostIPv6)
            return true;
    return false;
}

void LoopbackListener::acceptFrom(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setParent(this);
        _pending.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _pending.remove(socket);
            // The redirect socket is kept so answer() can still check its state; close() deletes
            // it later as a child.
            if (socket != _redirectSocket)
                socket->deleteLater();
        });
        // Bytes may already be buffered before the readyRead connection existed, so they are read
        // now.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void LoopbackListener::readFrom(QTcpSocket *socket)
{
    const auto it = _pending.find(socket);
    if (it == _pending.end())
        return; // already answered or taken as the redirect
    it.value() += socket->readAll();
    const QByteArray &head = it.value();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // Example: 17000 bytes with no blank line exceed the 16384-byte cap and get 431; a shorter
        // partial head keeps waiting.
        if (head.size() > maxRequestHead)
            refuse(socket, "431 Request Header Fields Too Large");
        return;
    }

    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/")) {
        refuse(socket, "400 Bad Request");
        return;
    }
    const QUrl target = QUrl::fromEncoded(requestLine[1], QUrl::StrictMode);
    const QUrlQuery query(target);
    const bool isRedirect = requestLine[0] == "GET" && target.isValid() &&
                            (target.path().isEmpty() || target.path() == QLatin1String("/")) &&
                            (query.hasQueryItem(QStringLiteral("code")) ||
                             query.hasQueryItem(QStringLiteral("state")) ||
                             query.hasQueryItem(QStringLiteral("error")));
    // Once a redirect is stored, every further request is refused, including a second redirect.
    if (!isRedirect || _redirect) {
        refuse(socket, "404 Not Found");
        return;
    }

    // Leaving _pending makes later readyRead calls on this socket return at once, so the kept
    // connection is never refused afterwards.
    _pending.remove(socket);
    _redirectSocket = socket;
    _redirect = LoopbackRedirect{parameter(query, QStringLiteral("code")),
                                 parameter(query, QStringLiteral("state")),
                                 parameter(query, QStringLiteral("error"))};
    Q_EMIT redirectReceived();
}

void LoopbackListener::refuse(QTcpSocket *socket, const QByteArray &statusLine)
{
    _pending.remove(socket);
    socket->write(response(statusLine, "text/plain; charset=utf-8", statusLine + "\n"));
    socket->disconnectFromHost();
}

QCoro::Task<LoopbackRedirect> LoopbackListener::waitForRedirect(std::chrono::milliseconds limit)
{
    if (!_redirect) {
        // The signal reaches the waiter queued, so it never resumes inside a socket's handler.
        const auto arrived = co_await qCoro(this, &LoopbackListener::redirectReceived, limit);
        // The second check covers a redirect stored just as the limit ran out.
        if (!arrived && !_redirect)
            throw TimeoutError(
                QStringLiteral("Timed out after %1 seconds waiting for the sign-in in the browser.")
                    .arg(double(limit.count()) / 1000.0));
    }
    co_return *_redirect;
}

QCoro::Task<> LoopbackListener::answer(QByteArray html, std::chrono::milliseconds limit)
{
    QPointer<QTcpSocket> socket = _redirectSocket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        co_return;
    socket->write(response("200 OK", "text/html; charset=utf-8", html));
    // Each step waits at most limit, so the loop ends when the buffer empties or a whole step
    // passes with nothing written.
    while (socket && socket->bytesToWrite() > 0) {
        const auto written = co_await qCoro(socket.data()).waitForBytesWritten(limit);
        if (!written)
            break;
    }
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        socket->disconnectFromHost();
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket.data()).waitForDisconnected(limit);
    }
}

void LoopbackListener::close()
{
    for (const auto &server : _servers) {
        if (!server)
            continue;
        // Cutting the connection first keeps a queued newConnection from reaching acceptFrom after
        // the list is cleared.
        server->disconnect(this);
        server->close();
        server->deleteLater();
    }
    _servers.clear();
    // Pending sockets and the redirect socket are all direct children from acceptFrom, so this
    // drops every one; abort skips a graceful close.
    const auto sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    _pending.clear();
}

} // namespace tolvane
