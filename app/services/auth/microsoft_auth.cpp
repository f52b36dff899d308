/*
 * Builds Microsoft sign-in on the shared browser flow, holding and sending no client secret.
 * signIn describes Microsoft's endpoints, query, exchange form, messages and landing page in a
 * BrowserSignIn and runs it. It takes the account name from the id_token's preferred_username
 * claim, falling back to email. refresh sends the refresh-token grant with the scope repeated and
 * lets requestToken build the token.
 */
#include "app/services/auth/microsoft_auth.h"

#include "app/services/auth/browser_sign_in.h"

namespace tolvane {

// Defaults are filled in once here; every call then copies this environment.
MicrosoftAuth::MicrosoftAuth(QString clientId, OAuthEnvironment environment)
    : _clientId(std::move(clientId)),
      _environment(oauth::withDesktopDefaults(std::move(environment)))
{}

QCoro::Task<MicrosoftSignInResult> MicrosoftAuth::signIn() const
{
    // Everything the flow needs is copied, so the service may go away while the browser is open.
    const QString clientId = _clientId;
    const OAuthEnvironment environment = _environment;

    oauth::BrowserSignIn flow;
    flow.provider = QStringLiteral("microsoft");
    flow.authorizationEndpoint = environment.endpoints.microsoftAuthorization;
    flow.tokenEndpoint = environment.endpoints.microsoftToken;
    // response_mode=query puts code, state and error in the redirect's query, which is where the
    // loopback listener reads them. select_account lets the user pick an account each time.
    flow.authorizationQuery = [clientId](const QString &redirectUri, const oauth::Pkce &pkce) {
        return oauth::Fields{
            {QStringLiteral("client_id"), clientId},
            {QStringLiteral("redirect_uri"), redirectUri},
            {QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("response_mode"), QStringLiteral("query")},
            {QStringLiteral("scope"), microsoftScopes()},
            {QStringLiteral("code_challenge"), pkce.challenge},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
            {QStringLiteral("state"), pkce.state},
            {QStringLiteral("prompt"), QStringLiteral("select_account")},
        };
    };
    // The scope is sent again at the exchange and at refresh, and the form carries no
    // client_secret.
    flow.exchangeForm = [clientId](const QString &code, const QString &redirectUri,
                                   const oauth::Pkce &pkce) {
        return oauth::Fields{
            {QStringLiteral("client_id"), clientId},
            {QStringLiteral("code"), code},
            {QStringLiteral("code_verifier"), pkce.verifier},
            {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
            {QStringLiteral("redirect_uri"), redirectUri},
            {QStringLiteral("scope"), microsoftScopes()},
        };
    };
    flow.launchFailed = QStringLiteral("Could not open Microsoft sign-in.");
    flow.deniedPrefix = QStringLiteral("Microsoft sign-in was denied (");
    flow.exchangeFailed = QStringLiteral("Microsoft token exchange failed: ");
    flow.landingPage = &MicrosoftAuth::_landingPage;
    flow.redirectWait = environment.limits.redirectWait;
    flow.exchangeLimit = environment.limits.codeExchange;

    const oauth::BrowserSignInOutcome outcome =
        co_await oauth::runBrowserSignIn(std::move(flow), environment.http, environment.launcher);
    // preferred_username is tried first. Example: an id_token with only an email claim yields that
    // email, and an answer without an id_token yields none from both tries, while the token is
    // still returned.
    std::optional<QString> email =
        _claimFromIdToken(outcome.body, QStringLiteral("preferred_username"));
    if (!email)
        email = _claimFromIdToken(outcome.body, QStringLiteral("email"));
    co_return MicrosoftSignInResult{std::move(email), outcome.token};
}

QCoro::Task<OAuthToken> MicrosoftAuth::refresh(OAuthToken current) const
{
    // The form is built from members before the first co_await, so once the coroutine suspends
    // only this copy and the form are used.
    const OAuthEnvironment environment = _environment;
    oauth::Fields form{
        {QStringLiteral("client_id"), _clientId},
        {QStringLiteral("refresh_token"), current.refreshToken},
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("scope"), microsoftScopes()},
    };
    // The old refresh token is also passed as the fallback that is kept when the answer brings
    // none.
    co_return co_await oauth::requestToken(environment.http, environment.endpoints.microsoftToken,
                                           std::move(form), environment.limits.microsoftRefresh,
                                           QStringLiteral("Microsoft token refresh failed: "),
                                           QStringLiteral("microsoft"), current.refreshToken);
}

std::optional<QString> MicrosoftAuth::_claimFromIdToken(const QByteArray &body,
                                                        const QString &claim)
{
    return oauth::claimFromIdToken(body, claim);
}

// The empty heading weight leaves the heading's weight to the browser's default.
QByteArray MicrosoftAuth::_landingPage(bool success)
{
    return oauth::landingPage({QStringLiteral("Tolvane"),
                               QStringLiteral("You can close this tab and return to Tolvane."),
                               QStringLiteral("#f7f5fc"), QStringLiteral("#23213a"),
                               QStringLiteral("#777386"), QString()},
                              success);
}

} // namespace tolvane
