#pragma once

#include "app/services/auth/oauth_settings.h"
#include "fake_provider.h"

#include <QtTest>

#include <chrono>

// A stand-in provider (authorisation, token and user-info endpoints on one loopback server) and a
// fake browser that walks through it.
struct ProviderFixture
{
    FakeHttpServer server;
    std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();

    // The query the authorisation page sends back; "{state}" is replaced by the state it was given.
    QString redirectQuery = QStringLiteral("code=4%2Fauth-code&state={state}");
    // The token endpoint's answer; none: it never answers.
    std::optional<FakeHttpServer::Reply> tokenReply =
        FakeHttpServer::Reply{200, defaultTokenBody()};
    std::optional<FakeHttpServer::Reply> userInfoReply;

    static QByteArray defaultTokenBody()
    {
        return R"({"access_token":"ya29.access","expires_in":3599,"refresh_token":"1//refresh",)"
               R"("scope":"granted scope","token_type":"Bearer","id_token":")" +
               idToken(R"({"email":"ada@example.com","picture":"https://pictures.example/ada.png",)"
                       R"("preferred_username":"ada@contoso.example"})") +
               R"("})";
    }

    ProviderFixture()
    {
        server.setHandler(
            [this](const FakeHttpServer::Request &request) -> std::optional<FakeHttpServer::Reply> {
                if (request.path.endsWith(QLatin1String("/auth")) ||
                    request.path.endsWith(QLatin1String("/authorize"))) {
                    const QString redirectUri = request.query.queryItemValue(
                        QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
                    QString query = redirectQuery;
                    query.replace(
                        QLatin1String("{state}"),
                        QString::fromLatin1(QUrl::toPercentEncoding(request.query.queryItemValue(
                            QStringLiteral("state"), QUrl::FullyDecoded))));
                    return FakeHttpServer::Reply{
                        302, {}, {{"Location", (redirectUri + QLatin1Char('?') + query).toUtf8()}}};
                }
                if (request.path.endsWith(QLatin1String("/token")))
                    return tokenReply;
                if (request.path == QLatin1String("/v1/userinfo"))
                    return userInfoReply;
                return FakeHttpServer::Reply{404, "unknown"};
            });
    }

    // The browser finishes its navigation before the fixture goes, as a real one would.
    ~ProviderFixture()
    {
        static_cast<void>(QTest::qWaitFor([this] { return browser->navigating == 0; }, 5000));
    }

    tolvane::OAuthEnvironment environment(tolvane::OAuthTimeLimits limits = {}) const
    {
        tolvane::OAuthEnvironment environment;
        environment.endpoints = tolvane::OAuthEndpoints::at(server.origin());
        environment.launcher = browser;
        environment.limits = limits;
        return environment;
    }

    QList<FakeHttpServer::Request> tokenRequests() const
    {
        QList<FakeHttpServer::Request> matching;
        for (const auto &request : server.requests)
            if (request.path.endsWith(QLatin1String("/token")))
                matching.append(request);
        return matching;
    }

    // The redirect URI that the sign-in gave the provider, and its port.
    QString redirectUri() const
    {
        if (browser->opened.isEmpty())
            return {};
        return QUrlQuery(browser->opened.first())
            .queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    }
    quint16 listenerPort() const { return quint16(QUrl(redirectUri()).port()); }
};

// Runs a task with a limit on the waiting, so a hung flow fails the test instead of hanging it.
template <typename T> std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task, int limitMs = 10000)
{
    auto outcome = std::make_shared<Outcome<T>>();
    captureInto(std::move(task), outcome);
    static_cast<void>(QTest::qWaitFor([&] { return outcome->done; }, limitMs));
    return outcome;
}

inline std::shared_ptr<Outcome<bool>> finish(QCoro::Task<> task, int limitMs = 10000)
{
    return finish(
        [](QCoro::Task<> task) -> QCoro::Task<bool> {
            co_await std::move(task);
            co_return true;
        }(std::move(task)),
        limitMs);
}

inline QStringList names(const QList<QPair<QString, QString>> &fields)
{
    QStringList list;
    for (const auto &field : fields)
        list.append(field.first);
    return list;
}

inline QString value(const QList<QPair<QString, QString>> &fields, const QString &name)
{
    for (const auto &field : fields)
        if (field.first == name)
            return field.second;
    return {};
}

inline QList<QPair<QString, QString>> queryFields(const QUrl &url)
{
    QList<QPair<QString, QString>> fields;
    for (const auto &item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        fields.append(item);
    return fields;
}
