#include "app/services/auth/oauth_settings.h"

// Set by the build (app/CMakeLists.txt); the fallbacks only keep a stray compile working.
#ifndef TOLVANE_GOOGLE_ACCOUNTS_HOST
#define TOLVANE_GOOGLE_ACCOUNTS_HOST "accounts.google.com"
#endif
#ifndef TOLVANE_GOOGLE_TOKEN_HOST
#define TOLVANE_GOOGLE_TOKEN_HOST "oauth2.googleapis.com"
#endif
#ifndef TOLVANE_GOOGLE_USERINFO_HOST
#define TOLVANE_GOOGLE_USERINFO_HOST "openidconnect.googleapis.com"
#endif
#ifndef TOLVANE_GOOGLE_MAIL_SCOPE_HOST
#define TOLVANE_GOOGLE_MAIL_SCOPE_HOST "mail.google.com"
#endif
#ifndef TOLVANE_MICROSOFT_LOGIN_HOST
#define TOLVANE_MICROSOFT_LOGIN_HOST "login.microsoftonline.com"
#endif
#ifndef TOLVANE_MICROSOFT_MAIL_SCOPE_HOST
#define TOLVANE_MICROSOFT_MAIL_SCOPE_HOST "outlook.office.com"
#endif
#ifndef TOLVANE_GOOGLE_CLIENT_ID
#define TOLVANE_GOOGLE_CLIENT_ID ""
#endif
#ifndef TOLVANE_GOOGLE_CLIENT_SECRET
#define TOLVANE_GOOGLE_CLIENT_SECRET ""
#endif

namespace tolvane {

namespace {

OAuthEndpoints endpoints(const QString &google, const QString &googleToken,
                         const QString &googleUserInfo, const QString &microsoft)
{
    return OAuthEndpoints{
        google + QLatin1String("/o/oauth2/v2/auth"),
        googleToken + QLatin1String("/token"),
        googleUserInfo + QLatin1String("/v1/userinfo"),
        microsoft + QLatin1String("/common/oauth2/v2.0/authorize"),
        microsoft + QLatin1String("/common/oauth2/v2.0/token"),
    };
}

QString https(const char *host)
{
    return QLatin1String("https://") + QLatin1String(host);
}

} // namespace

OAuthEndpoints OAuthEndpoints::fromBuild()
{
    return endpoints(https(TOLVANE_GOOGLE_ACCOUNTS_HOST), https(TOLVANE_GOOGLE_TOKEN_HOST),
                     https(TOLVANE_GOOGLE_USERINFO_HOST), https(TOLVANE_MICROSOFT_LOGIN_HOST));
}

// The origin reaches all four bases unchanged and no scheme is added, so the caller's origin must
// carry its own.
OAuthEndpoints OAuthEndpoints::at(const QString &origin)
{
    return endpoints(origin, origin, origin, origin);
}

QString googleScopes()
{
    return https(TOLVANE_GOOGLE_MAIL_SCOPE_HOST) + QLatin1String("/ openid email profile");
}

QString microsoftScopes()
{
    const QString resource = https(TOLVANE_MICROSOFT_MAIL_SCOPE_HOST);
    return QLatin1String("openid profile email offline_access ") + resource +
           QLatin1String("/IMAP.AccessAsUser.All ") + resource + QLatin1String("/SMTP.Send");
}

GmailClientCredentials defaultGmailClient()
{
    return GmailClientCredentials{QStringLiteral(TOLVANE_GOOGLE_CLIENT_ID),
                                  QStringLiteral(TOLVANE_GOOGLE_CLIENT_SECRET)};
}

} // namespace tolvane
