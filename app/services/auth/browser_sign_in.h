#pragma once

#include "app/services/auth/oauth_settings.h"
#include "app/services/auth/oauth_token.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// The authorisation-code flow with PKCE over the system browser and a loopback redirect, shared by
// the Google and the Microsoft sign-in. Internal to the sign-in services.
namespace oauth {

using Fields = QList<QPair<QString, QString>>;

// Fills in the desktop's HTTP client and browser launcher where none is given.
OAuthEnvironment withDesktopDefaults(OAuthEnvironment environment);

// `length` characters, each drawn uniformly by the system's secure random source from the 66
// unreserved URL characters.
QString randomString(int length);

// Base64url of the SHA-256 digest of the verifier's ASCII bytes, without "=".
QString codeChallenge(const QString &verifier);

// The PKCE values of one sign-in; they live only as long as the sign-in.
struct Pkce
{
    QString verifier;  // 64 characters
    QString challenge; // 43 characters
    QString state;     // 32 characters
};
Pkce makePkce();

// The named claim of the "id_token" in a token endpoint's answer, read without checking the
// signature; none for anything malformed. Never throws.
std::optional<QString> claimFromIdToken(const QByteArray &body, const QString &claim);

struct LandingPageStyle
{
    QString title;
    QString paragraph;
    QString background;
    QString text;
    QString paragraphColour;
    QString headingWeight; // empty: the browser's own
};
QByteArray landingPage(const LandingPageStyle &style, bool success);

// Everything in which the providers' flows differ.
struct BrowserSignIn
{
    QString provider; // "gmail" or "microsoft"
    QString authorizationEndpoint;
    QString tokenEndpoint;
    std::function<Fields(const QString &redirectUri, const Pkce &pkce)> authorizationQuery;
    std::function<Fields(const QString &code, const QString &redirectUri, const Pkce &pkce)>
        exchangeForm;
    QString launchFailed;   // the whole sentence
    QString deniedPrefix;   // + error or "no code" + ")."
    QString exchangeFailed; // + the answer's body
    std::function<QByteArray(bool success)> landingPage;
    std::chrono::milliseconds redirectWait;
    std::chrono::milliseconds exchangeLimit;
};

struct BrowserSignInOutcome
{
    OAuthToken token;
    QByteArray body; // the token endpoint's answer, for the claims
};

// Runs one sign-in: listener, browser, redirect, checks, code exchange. The browser is answered
// with the real outcome once it is known. The listener is closed on every path.
QCoro::Task<BrowserSignInOutcome> runBrowserSignIn(BrowserSignIn flow,
                                                   std::shared_ptr<HttpClient> http,
                                                   std::shared_ptr<UrlLauncher> launcher);

// POSTs a form to a token endpoint; any status but 200 fails with `failurePrefix` followed by the
// answer's body.
QCoro::Task<QByteArray> postForm(std::shared_ptr<HttpClient> http, QString endpoint, Fields form,
                                 std::chrono::milliseconds limit, QString failurePrefix);

// POSTs a form to a token endpoint and builds the token from a 200 answer; any other status fails
// with `failurePrefix` followed by the answer's body.
QCoro::Task<OAuthToken> requestToken(std::shared_ptr<HttpClient> http, QString endpoint,
                                     Fields form, std::chrono::milliseconds limit,
                                     QString failurePrefix, QString provider,
                                     std::optional<QString> fallbackRefreshToken);

} // namespace oauth
} // namespace tolvane
