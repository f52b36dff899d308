/*
 * Provides the Qt-backed HTTP client and the form encoder for the sign-in services. send builds a
 * QNetworkRequest from the request's URL and headers and posts or gets it on the client's own
 * manager. It then waits for the reply, with or without the time limit, and returns any reply that
 * has an HTTP status as an HttpResponse.
 */
#include "app/services/auth/http_client.h"

#include "base/errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

namespace tolvane {

NetworkHttpClient::NetworkHttpClient() : _manager(std::make_unique<QNetworkAccessManager>()) {}

NetworkHttpClient::~NetworkHttpClient() = default;

QCoro::Task<HttpResponse> NetworkHttpClient::send(HttpRequest request)
{
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    // The coroutine resumes inside the reply's own signal: delete it later, not there.
    const auto deleteLater = [](QNetworkReply *reply) { reply->deleteLater(); };
    // Any method other than "POST" is sent as a GET, and its body is ignored.
    std::unique_ptr<QNetworkReply, decltype(deleteLater)> reply(
        request.method == "POST" ? _manager->post(networkRequest, request.body)
                                 : _manager->get(networkRequest),
        deleteLater);
    if (request.timeLimit) {
        const bool finished = co_await qCoro(reply.get()).waitForFinished(*request.timeLimit);
        if (!finished) {
            // Aborting stops the transfer; the unique_ptr still schedules the reply's deletion as
            // the exception leaves.
            reply->abort();
            // The host only: paths and queries of these endpoints may carry codes.
            throw TimeoutError(QStringLiteral("The request to %1 timed out after %2 seconds.")
                                   .arg(request.url.host())
                                   .arg(double(request.timeLimit->count()) / 1000.0));
        }
    } else {
        co_await qCoro(reply.get()).waitForFinished();
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer arrived at all; errorString carries the transport's text.
    if (!status.isValid())
        throw Error(reply->errorString());
    co_return HttpResponse{status.toInt(), reply->readAll()};
}

QByteArray formEncode(const QList<QPair<QString, QString>> &fields)
{
    QByteArray text;
    for (const auto &[name, value] : fields) {
        if (!text.isEmpty())
            text += '&';
        // Example: the value "a b&c" becomes a%20b%26c, so "&" and "=" inside a value never split
        // a pair.
        text += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return text;
}

} // namespace tolvane
