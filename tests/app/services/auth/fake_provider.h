#pragma once

#include "app/services/auth/url_launcher.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// A minimal HTTP/1.1 server on 127.0.0.1 (port of the system's choosing) that stands in for a
// provider: it records every request and answers through a handler, or never (to test limits).
class FakeHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
        // The form fields in the order sent, percent-decoded.
        QList<QPair<QString, QString>> form() const;
    };
    struct Reply
    {
        Reply(int status = 200, QByteArray body = {},
              QList<QPair<QByteArray, QByteArray>> headers = {})
            : status(status), body(std::move(body)), headers(std::move(headers))
        {}
        int status;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    using Handler = std::function<std::optional<Reply>(const Request &)>; // none: stay silent

    FakeHttpServer();
    QString origin() const; // "http://127.0.0.1:<port>"
    void setHandler(Handler handler) { _handler = std::move(handler); }
    QList<Request> requests;
    QList<Request> requestsTo(const QString &path) const;

private:
    void serve(QTcpSocket *socket);
    QTcpServer _server;
    Handler _handler;
};

// Follows the authorisation URL like a browser: GET it, follow the provider's redirect to the
// loopback listener and keep the page it shows. Before that it may open a connection to the
// listener that never sends anything and fetch stray paths there, as browsers and other local
// programs do.
class FakeBrowser : public tolvane::UrlLauncher
{
public:
    bool open(const QUrl &url) override;

    bool launches = true; // false: report a failed launch
    bool follows = true;  // false: open nothing, as if the user walked away
    bool silentConnection = false;
    QList<QByteArray> strays; // request targets fetched at the listener first ("/favicon.ico")

    QList<QUrl> opened;
    int navigating = 0; // navigations still under way
    QList<int> strayStatuses;
    std::optional<int> pageStatus; // of the page shown after the redirect; -1: none
    QByteArray page;

private:
    QCoro::Task<> navigate(QUrl url);
    QNetworkAccessManager _manager;
    std::unique_ptr<QTcpSocket> _silent;
};

// "<header>.<payload>.<signature>" with the claims as the payload.
QByteArray idToken(const QByteArray &claimsJson);

// Runs a task to its end with a limit on the waiting; exposes its value or its error.
template <typename T> struct Outcome
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QString message() const; // the error's message, empty when it succeeded
    bool timedOut() const;   // the error is a tolvane::TimeoutError
};

template <typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

QString errorMessage(std::exception_ptr error);
bool isTimeout(std::exception_ptr error);

template <typename T> QString Outcome<T>::message() const
{
    return errorMessage(error);
}

template <typename T> bool Outcome<T>::timedOut() const
{
    return isTimeout(error);
}

// The port is free again: something else can listen on it.
bool portIsFree(quint16 port);
