/*
 * Test doubles for a sign-in flow. FakeHttpServer accepts connections on a loopback port, buffers
 * each socket's bytes until a whole request with its body has arrived, records that request and
 * writes the handler's reply before closing the connection. FakeBrowser records every URL it is
 * asked to open and, when following, runs a coroutine that can first open an idle connection and
 * fetch stray paths at the redirect_uri's port, then GETs the URL and keeps the resulting page and
 * status. The remaining helpers build an ID token string from claims, read a captured exception,
 * and probe whether a loopback port can be bound.
 */
#include "fake_provider.h"

#include "base/errors.h"
#include "base/later_deleter.h"
#include "base/log.h"

#include <QNetworkReply>

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroNetworkReply>
#include <QTcpSocket>

namespace {

// Replies finish inside their own signal: delete them later.
using ReplyPtr = std::unique_ptr<QNetworkReply, tolvane::LaterDeleter>;

} // namespace

// Splits the body on '&', skipping empty pieces; a piece without '=' gives a name with an empty
// value, and only %XX sequences are decoded. For example, "a=1&&b" gives ("a","1") and ("b","").
QList<QPair<QString, QString>> FakeHttpServer::Request::form() const
{
    QList<QPair<QString, QString>> fields;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

FakeHttpServer::FakeHttpServer()
{
    // Port 0 lets the system pick a free port; origin() reads the chosen one.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        // Takes every pending connection, since one signal may stand for several.
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            // Shared by the read handler across calls, because a request can arrive in several
            // pieces.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                Request request;
                // Splitting on '\n' leaves a '\r' on each line; trimming the request line and the
                // header parts removes it.
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                const QUrl target = QUrl::fromEncoded(first.value(1));
                request.path = target.path();
                request.query = QUrlQuery(target);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    // A colon at position 0 or none at all means the line has no header name and
                    // is skipped.
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                }
                // Without Content-Length there is no body. With the blank line ending at 100 and a
                // length of 20, the buffer must hold 124 bytes before the request is taken.
                const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                if (buffer->size() < end + 4 + length)
                    return;
                request.body = buffer->mid(end + 4, length);
                // Drops the consumed bytes so a later request on the same socket starts at the
                // front.
                buffer->remove(0, end + 4 + length);
                requests.append(request);
                const std::optional<Reply> reply =
                    _handler ? _handler(request) : std::optional<Reply>(Reply{404, "no handler"});
                if (!reply)
                    return; // silent: the client's limit must end its wait
                // Content-Length is always computed from the body and the connection is closed
                // after the write, so each connection gets exactly one reply.
                QByteArray text = "HTTP/1.1 " + QByteArray::number(reply->status) + " Fake\r\n";
                for (const auto &[name, value] : reply->headers)
                    text += name + ": " + value + "\r\n";
                text += "Content-Length: " + QByteArray::number(reply->body.size()) +
                        "\r\nConnection: close\r\n\r\n" + reply->body;
                socket->write(text);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString FakeHttpServer::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

// Exact path match, in order of arrival.
QList<FakeHttpServer::Request> FakeHttpServer::requestsTo(const QString &path) const
{
    QList<Request> matching;
    for (const Request &request : requests)
        if (request.path == path)
            matching.append(request);
    return matching;
}

bool FakeBrowser::open(const QUrl &url)
{
    // Recorded even when the launch is reported as failed.
    opened.append(url);
    if (!launches)
        return false;
    if (follows)
        navigate(url); // runs on by itself; the browser outlives it in every test
    return true;
}

QCoro::Task<> FakeBrowser::navigate(QUrl url)
{
    // Tests wait for this to fall back to 0 to know the page has been read.
    ++navigating;
    const QUrl redirectUri(
        QUrlQuery(url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    if (silentConnection) {
        // Kept in a member so the idle connection stays open after the coroutine moves on; the
        // connect wait is limited to five seconds.
        _silent = std::make_unique<QTcpSocket>();
        _silent->connectToHost(QHostAddress::LocalHost, quint16(redirectUri.port()));
        co_await qCoro(_silent.get()).waitForConnected(std::chrono::seconds(5));
    }
    for (const QByteArray &target : strays) {
        QUrl stray = redirectUri;
        const QUrl relative = QUrl::fromEncoded(target);
        // Each stray takes the redirect URI's scheme, host and port with the target's own path and
        // query.
        stray.setPath(relative.path());
        stray.setQuery(relative.query(QUrl::FullyEncoded), QUrl::StrictMode);
        ReplyPtr reply(_manager.get(QNetworkRequest(stray)));
        co_await qCoro(reply.get()).waitForFinished();
        strayStatuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    }
    ReplyPtr reply(_manager.get(QNetworkRequest(url)));
    co_await qCoro(reply.get()).waitForFinished();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    page = reply->readAll();
    // -1 when the reply carries no HTTP status, for example when the connection failed.
    pageStatus = status.isValid() ? status.toInt() : -1;
    --navigating;
}

QByteArray idToken(const QByteArray &claimsJson)
{
    const auto flags = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    // Header and claims are base64url-encoded without padding and joined by dots, followed by a
    // fixed third segment.
    return QByteArray(R"({"alg":"RS256","typ":"JWT"})").toBase64(flags) + '.' +
           claimsJson.toBase64(flags) + ".c2lnbmF0dXJl";
}

QString errorMessage(std::exception_ptr error)
{
    return error ? tolvane::describeException(error) : QString();
}

bool isTimeout(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        // Rethrowing is how the exception's type is tested; any other type gives false.
        std::rethrow_exception(error);
    } catch (const tolvane::TimeoutError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool portIsFree(quint16 port)
{
    QTcpServer probe;
    // The probe closes when it goes out of scope, so true only means the port could be bound at
    // that moment.
    return probe.listen(QHostAddress::LocalHost, port);
}
