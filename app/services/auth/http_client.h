#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tolvane {

struct HttpRequest
{
    QByteArray method = "GET"; // "GET" or "POST"
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Ends the waiting with a TimeoutError; none: only the transport's own limits apply.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct HttpResponse
{
    int status = 0;
    QByteArray body;
};

// The HTTP client of the sign-in services. Any answer with an HTTP status is a response, whatever
// the status; a transport failure throws tolvane::Error with the transport's text, a time limit
// that runs out throws TimeoutError.
class HttpClient
{
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// Serves requests with its own QNetworkAccessManager; use it on the thread that created it.
class NetworkHttpClient final : public HttpClient
{
public:
    NetworkHttpClient();
    ~NetworkHttpClient() override;
    QCoro::Task<HttpResponse> send(HttpRequest request) override;

private:
    std::unique_ptr<QNetworkAccessManager> _manager;
};

// Form body (application/x-www-form-urlencoded) or query text: name=value pairs joined by "&",
// every name and value percent-encoded except the unreserved characters.
QByteArray formEncode(const QList<QPair<QString, QString>> &fields);

} // namespace tolvane
