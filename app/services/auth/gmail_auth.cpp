/*
 * Builds Google sign-in on the shared browser flow. signIn describes Google's endpoints,
 * authorisation query, exchange form, messages and landing page in a BrowserSignIn. It lets
 * runBrowserSignIn carry that out, then reads the email and picture claims from the token
 * endpoint's raw answer. refresh sends the refresh-token grant through requestToken.
 * fetchProfilePicture is static and calls the user-info endpoint with a stored token's access
 * token.
 */
#include "app/services/auth/gmail_auth.h"

#include "app/services/auth/browser_sign_in.h"
#include "app/services/auth/http_client.h"
#include "base/errors.h"

#include <nlohmann/json.hpp>

namespace tolvane {

// Defaults are filled in once here, so every later call copies a complete environment.
GmailAuth::GmailAuth(QString clientId, QString clientSecret, OAuthEnvironment environment)
    : _clientId(std::move(clientId)), _clientSecret(std::move(clientSecret)),
      _environment(oauth::withDesktopDefaults(std::move(environment)))
{}

QCoro::Task<GmailSignInResult> GmailAuth::signIn() const
{
    // Everything the flow needs is copied, so the service may go away while the browser is open.
    const QString clientId = _clientId;
    const QString clientSecret = _clientSecret;
    const OAuthEnvironment environment = _environment;

    oauth::BrowserSignIn flow;
    flow.provider = QStringLiteral("gmail");
    flow.authorizationEndpoint = environment.endpoints.googleAuthorization;
    flow.tokenEndpoint = environment.endpoints.googleToken;
    // The lambdas capture the copied client values rather than this. Offline access with a forced
    // consent screen asks Google to issue a refresh token, which refresh() needs.
    flow.authorizationQuery = [clientId](const QString &redirectUri, const oauth::Pkce &pkce) {
        return oauth::Fields{
            {QStringLiteral("client_id"), clientId},
            {QStringLiteral("redirect_uri"), redirectUri},
            {QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("scope"), googleScopes()},
            {QStringLiteral("code_challenge"), pkce.challenge},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
            {QStringLiteral("state"), pkce.state},
            {QStringLiteral("access_type"), QStringLiteral("offline")},
            {QStringLiteral("prompt"), QStringLiteral("consent")},
        };
    };
    flow.exchangeForm = [clientId, clientSecret](const QString &code, const QString &redirectUri,
                                                 const oauth::Pkce &pkce) {
        // The secret is added only when it is set. Example: with an empty secret the form has five
        // fields; with one it has six, in the order client_id, client_secret, code, code_verifier,
        // grant_type, redirect_uri.
        oauth::Fields form{{QStringLiteral("client_id"), clientId}};
        if (!clientSecret.isEmpty())
            form.append({QStringLiteral("client_secret"), clientSecret});
        form.append({QStringLiteral("code"), code});
        // The verifier comes from the same Pkce whose challenge went into the authorisation query,
        // and the token endpoint checks one against the other.
        form.append({QStringLiteral("code_verifier"), pkce.verifier});
        form.append({QStringLiteral("grant_type"), QStringLiteral("authorization_code")});
        form.append({QStringLiteral("redirect_uri"), redirectUri});
        return form;
    };
    flow.launchFailed = QStringLiteral("Could not open browser for Google sign-in.");
    flow.deniedPrefix = QStringLiteral("Google sign-in was denied (");
    flow.exchangeFailed = QStringLiteral("Token exchange failed: ");
    flow.landingPage = &GmailAuth::_landingPage;
    flow.redirectWait = environment.limits.redirectWait;
    flow.exchangeLimit = environment.limits.codeExchange;

    const oauth::BrowserSignInOutcome outcome =
        co_await oauth::runBrowserSignIn(std::move(flow), environment.http, environment.launcher);
    // Either claim is none when the answer lacks an id_token or that claim, yet the token is still
    // returned.
    co_return GmailSignInResult{_claimFromIdToken(outcome.body, QStringLiteral("email")),
                                _claimFromIdToken(outcome.body, QStringLiteral("picture")),
                                outcome.token};
}

QCoro::Task<OAuthToken> GmailAuth::refresh(OAuthToken current) const
{
    // The form is built from members before the first co_await, so once the coroutine suspends
    // only this copy and the form are used.
    const OAuthEnvironment environment = _environment;
    oauth::Fields form{{QStringLiteral("client_id"), _clientId}};
    if (!_clientSecret.isEmpty())
        form.append({QStringLiteral("client_secret"), _clientSecret});
    form.append({QStringLiteral("refresh_token"), current.refreshToken});
    form.append({QStringLiteral("grant_type"), QStringLiteral("refresh_token")});

    // The old refresh token goes into the form and is also passed as the fallback that is kept
    // when the answer brings none.
    co_return co_await oauth::requestToken(environment.http, environment.endpoints.googleToken,
                                           std::move(form), environment.limits.googleRefresh,
                                           QStringLiteral("Token refresh failed: "),
                                           QStringLiteral("gmail"), current.refreshToken);
}

QCoro::Task<std::optional<QString>> GmailAuth::fetchProfilePicture(QString tokenJson,
                                                                   OAuthEnvironment environment)
{
    environment = oauth::withDesktopDefaults(std::move(environment));
    // A token text that cannot be read fails here, before any request is sent.
    const OAuthToken token = parseTokenResponse(tokenJson.toUtf8(), QStringLiteral("gmail"));

    HttpRequest request;
    request.url = QUrl(environment.endpoints.googleUserInfo);
    request.headers = {{"Authorization", "Bearer " + token.accessToken.toUtf8()}};
    request.timeLimit = environment.limits.profilePicture;
    const HttpResponse response = co_await environment.http->send(std::move(request));
    // Any status but 200, such as 401, gives none rather than an error.
    if (response.status != 200)
        co_return std::nullopt;

    // Without exceptions, bad JSON parses to a discarded value, which is not an object, so
    // malformed text and a non-object both throw the Error below.
    const auto body = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr,
                                            /*allow_exceptions=*/false);
    if (!body.is_object())
        throw Error(QStringLiteral("Google's user info is not a JSON object."));
    const auto picture = body.find("picture");
    if (picture == body.end() || !picture->is_string())
        co_return std::nullopt;
    // A picture made only of spaces trims to empty and gives none.
    const QString trimmed = QString::fromStdString(picture->get<std::string>()).trimmed();
    if (trimmed.isEmpty())
        co_return std::nullopt;
    co_return trimmed;
}

std::optional<QString> GmailAuth::_claimFromIdToken(const QByteArray &body, const QString &claim)
{
    return oauth::claimFromIdToken(body, claim);
}

QByteArray GmailAuth::_landingPage(bool success)
{
    return oauth::landingPage({QStringLiteral("zerra"),
                               QStringLiteral("You can close this tab and return to zerra."),
                               QStringLiteral("#0c0c0e"), QStringLiteral("#f2f2f7"),
                               QStringLiteral("#98989f"), QStringLiteral("600")},
                              success);
}

} // namespace tolvane
