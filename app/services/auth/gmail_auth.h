#pragma once

#include "app/services/auth/oauth_settings.h"
#include "app/services/auth/oauth_token.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tolvane {

struct GmailSignInResult
{
    std::optional<QString> email;
    std::optional<QString> picture;
    OAuthToken token;
};

// Google sign-in: the authorisation-code flow with PKCE in the system browser, the refresh-token
// grant, and the account's portrait URL. Holds only the client pair; any number of sign-ins and
// refreshes may run at once. Use it on the thread that made it. Nothing here is logged.
class GmailAuth
{
public:
    // An empty clientSecret is never sent.
    GmailAuth(QString clientId, QString clientSecret, OAuthEnvironment environment = {});

    const QString &clientId() const { return _clientId; }
    const QString &clientSecret() const { return _clientSecret; }

    // Opens Google's consent page and waits for the redirect to a loopback listener. Fails with
    // one sentence when the browser cannot be opened, the state does not match, access is denied or
    // the code exchange fails; with a TimeoutError when no redirect comes in time.
    QCoro::Task<GmailSignInResult> signIn() const;

    // A fresh token; the old refresh token stays when Google sends none. Fails with
    // "Token refresh failed: " and Google's answer on any status but 200.
    QCoro::Task<OAuthToken> refresh(OAuthToken current) const;

    // The trimmed "picture" of Google's user info for the stored token's access token (used as it
    // is, never refreshed); none for an answer other than 200 or without a picture. A token text
    // that cannot be read, network failures and the time limit reach the caller.
    static QCoro::Task<std::optional<QString>>
    fetchProfilePicture(QString tokenJson, OAuthEnvironment environment = {});

private:
    static std::optional<QString> _claimFromIdToken(const QByteArray &body, const QString &claim);
    static QByteArray _landingPage(bool success);

    QString _clientId;
    QString _clientSecret;
    OAuthEnvironment _environment;
};

} // namespace tolvane
