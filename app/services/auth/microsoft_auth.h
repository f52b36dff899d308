#pragma once

#include "app/services/auth/oauth_settings.h"
#include "app/services/auth/oauth_token.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tolvane {

struct MicrosoftSignInResult
{
    std::optional<QString> email;
    OAuthToken token;
};

// Microsoft sign-in against the "common" endpoints as a public client (no secret): the
// authorisation-code flow with PKCE in the system browser and the refresh-token grant. Holds only
// the application's client identifier. Use it on the thread that made it. Nothing here is logged.
class MicrosoftAuth
{
public:
    explicit MicrosoftAuth(QString clientId, OAuthEnvironment environment = {});

    const QString &clientId() const { return _clientId; }

    // As GmailAuth::signIn; the address is the id token's "preferred_username", else its "email".
    QCoro::Task<MicrosoftSignInResult> signIn() const;

    // A fresh token; the old refresh token stays when Microsoft sends none. Fails with
    // "Microsoft token refresh failed: " and Microsoft's answer on any status but 200.
    QCoro::Task<OAuthToken> refresh(OAuthToken current) const;

private:
    static std::optional<QString> _claimFromIdToken(const QByteArray &body, const QString &claim);
    static QByteArray _landingPage(bool success);

    QString _clientId;
    OAuthEnvironment _environment;
};

} // namespace tolvane
