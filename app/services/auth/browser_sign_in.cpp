/*
 * Runs an OAuth browser sign-in with PKCE and supplies its helpers. runBrowserSignIn makes a
 * verifier, a challenge and a state, then listens on a loopback port. It opens the authorization
 * URL with that port as the redirect, waits for the redirect and checks its state, then posts the
 * returned code to the token endpoint through postForm. Whatever happens after the launch, the
 * browser gets a success or failure landing page before the listener closes and any error is
 * rethrown. claimFromIdToken reads one string claim out of a token response.
 */
#include "app/services/auth/browser_sign_in.h"

#include "app/services/auth/http_client.h"
#include "app/services/auth/loopback_listener.h"
#include "app/services/auth/url_launcher.h"
#include "base/errors.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>

namespace tolvane::oauth {

namespace {

// 26 capitals, 26 small letters, 10 digits and "-._~" make 66 characters that need no escaping.
// The assert keeps randomString's bounded(66) in step with this table.
constexpr char unreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
static_assert(sizeof(unreserved) - 1 == 66);

// Used as a unique_ptr deleter, so the object goes through deleteLater instead of delete.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

OAuthEnvironment withDesktopDefaults(OAuthEnvironment environment)
{
    // Only missing clients are filled in; any client the caller passed is kept.
    if (!environment.http)
        environment.http = std::make_shared<NetworkHttpClient>();
    if (!environment.launcher)
        environment.launcher = std::make_shared<DesktopUrlLauncher>();
    return environment;
}

QString randomString(int length)
{
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(unreserved[QRandomGenerator::system()->bounded(66)]);
    return text;
}

QString codeChallenge(const QString &verifier)
{
    // SHA-256 of the verifier's Latin-1 bytes, in base64url without padding: the 32 digest bytes
    // give 43 characters.
    const QByteArray digest =
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Pkce makePkce()
{
    Pkce pkce;
    pkce.verifier = randomString(64);
    pkce.challenge = codeChallenge(pkce.verifier);
    pkce.state = randomString(32);
    return pkce;
}

std::optional<QString> claimFromIdToken(const QByteArray &body, const QString &claim)
{
    using Json = nlohmann::json;
    // Parsing without exceptions yields a discarded value on bad input. That value fails the
    // object test, so a malformed response returns nullopt.
    const Json response = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!response.is_object())
        return std::nullopt;
    const auto idToken = response.find("id_token");
    if (idToken == response.end() || !idToken->is_string())
        return std::nullopt;
    const QList<QByteArray> pieces =
        QByteArray::fromStdString(idToken->get<std::string>()).split('.');
    if (pieces.size() != 3)
        return std::nullopt;
    QByteArray payload = pieces[1];
    // A base64 length that leaves 1 modulo 4 cannot decode. Other lengths are padded; for example,
    // 10 characters get two "=" to reach 12.
    if (payload.size() % 4 == 1)
        return std::nullopt;
    while (payload.size() % 4 != 0)
        payload += '=';
    const auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // The parser rejects text that is not UTF-8.
    const Json claims = Json::parse(decoded.decoded.begin(), decoded.decoded.end(), nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    const auto value = claims.find(claim.toStdString());
    if (value == claims.end() || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

QByteArray landingPage(const LandingPageStyle &style, bool success)
{
    const QString heading =
        success ? QStringLiteral("Signed in") : QStringLiteral("Sign-in failed");
    const QString mark = success ? QStringLiteral("✓") : QStringLiteral("✕");
    const QString weight = style.headingWeight.isEmpty()
                               ? QString()
                               : QStringLiteral("h2{font-weight:%1}").arg(style.headingWeight);
    // The multi-argument arg fills %1 to %8 in one pass, so a "%" inside a style value is not
    // substituted again.
    const QString page =
        QStringLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title><style>"
            "html,body{margin:0;height:100%}"
            "body{display:flex;align-items:center;justify-content:center;min-height:100vh;"
            "background:%2;color:%3;font-family:-apple-system,Inter,sans-serif}"
            ".card{text-align:center}.mark{font-size:48px}%4p{color:%5}"
            "</style></head><body><div class=\"card\"><div class=\"mark\">%6</div>"
            "<h2>%7</h2><p>%8</p></div></body></html>")
            .arg(style.title, style.background, style.text, weight, style.paragraphColour, mark,
                 heading, style.paragraph);
    return page.toUtf8();
}

// The parameters are taken by value so they live in the coroutine frame across the co_await. Any
// status other than 200 throws, with the response body appended to the prefix.
QCoro::Task<QByteArray> postForm(std::shared_ptr<HttpClient> http, QString endpoint, Fields form,
                                 std::chrono::milliseconds limit, QString failurePrefix)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(endpoint);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formEncode(form);
    request.timeLimit = limit;
    const HttpResponse response = co_await http->send(std::move(request));
    if (response.status != 200)
        throw UserFacingError(failurePrefix + QString::fromUtf8(response.body));
    co_return response.body;
}

QCoro::Task<OAuthToken> requestToken(std::shared_ptr<HttpClient> http, QString endpoint,
                                     Fields form, std::chrono::milliseconds limit,
                                     QString failurePrefix, QString provider,
                                     std::optional<QString> fallbackRefreshToken)
{
    const QByteArray body = co_await postForm(std::move(http), std::move(endpoint), std::move(form),
                                              limit, std::move(failurePrefix));
    co_return parseTokenResponse(body, provider, fallbackRefreshToken);
}

QCoro::Task<BrowserSignInOutcome> runBrowserSignIn(BrowserSignIn flow,
                                                   std::shared_ptr<HttpClient> http,
                                                   std::shared_ptr<UrlLauncher> launcher)
{
    const Pkce pkce = makePkce();
    // Deleted later: the last step may run inside one of the listener's own signals.
    const std::unique_ptr<LoopbackListener, DeleteLater> listener(new LoopbackListener);
    listener->listen();
    // The redirect URI uses the port the listener actually bound, so listen must be called first.
    const QString redirectUri = QStringLiteral("http://localhost:%1").arg(listener->port());

    const QUrl authorization =
        QUrl::fromEncoded(flow.authorizationEndpoint.toUtf8() + '?' +
                              formEncode(flow.authorizationQuery(redirectUri, pkce)),
                          QUrl::StrictMode);
    // If the browser cannot be opened, nothing will reach the listener, so it is closed before the
    // throw.
    if (!launcher->open(authorization)) {
        listener->close();
        throw UserFacingError(flow.launchFailed);
    }

    // The steps below are caught instead of left to propagate, so that the browser always gets an
    // answer.
    std::optional<BrowserSignInOutcome> outcome;
    std::exception_ptr failure;
    try {
        const LoopbackRedirect redirect = co_await listener->waitForRedirect(flow.redirectWait);
        // A missing or different state means the redirect does not belong to this attempt.
        if (!redirect.state || *redirect.state != pkce.state)
            throw UserFacingError(QStringLiteral("OAuth state mismatch — aborting for safety."));
        if (!redirect.code)
            throw UserFacingError(flow.deniedPrefix +
                                  redirect.error.value_or(QStringLiteral("no code")) +
                                  QStringLiteral(")."));
        const Fields form = flow.exchangeForm(*redirect.code, redirectUri, pkce);
        const QByteArray body = co_await postForm(http, flow.tokenEndpoint, form,
                                                  flow.exchangeLimit, flow.exchangeFailed);
        // Keeps the raw response body next to the parsed token.
        outcome = BrowserSignInOutcome{parseTokenResponse(body, flow.provider), body};
    } catch (...) {
        failure = std::current_exception();
    }

    // Only now is the outcome known, so the browser never shows "Signed in" for a failed sign-in.
    co_await listener->answer(flow.landingPage(!failure));
    listener->close();
    if (failure)
        std::rethrow_exception(failure);
    // This is reached only when nothing failed, and in that case the try block has already set the
    // outcome.
    co_return std::move(*outcome);
}

} // namespace tolvane::oauth
