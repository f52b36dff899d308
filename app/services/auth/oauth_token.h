#pragma once

#include "base/time.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace tolvane {

// The OAuth token record of a Google or Microsoft account, as the mail sessions hand it to the
// servers. Stored as the JSON text of toJson() in AccountConfig.oauthTokenJson.
struct OAuthToken
{
    QString accessToken;
    std::int64_t expiresIn = 0; // lifetime in seconds, counted from created
    QString refreshToken;
    QString scope;
    QString tokenType;
    Instant created{};
    QString provider; // "gmail" or "microsoft"

    // One object, keys in this order: "access_token", "expires_in", "refresh_token", "scope",
    // "token_type", "created" (ISO-8601, UTC), "provider". Compact.
    QByteArray toJson() const;

    // Reads a stored token (or a token endpoint's answer, see parseTokenResponse). Throws
    // tolvane::Error when the text is not a JSON object or a field is missing or of the wrong type;
    // the message never quotes the text, which holds secrets.
    static OAuthToken fromJson(const QByteArray &json);

    friend bool operator==(const OAuthToken &, const OAuthToken &) = default;
};

// Builds a token from a token endpoint's response body: sets "provider"; when fallbackRefreshToken
// is given and the body has no "refresh_token", uses it (a refresh answer may leave the old one in
// force); when the body has no "created", takes the current time. "access_token", "refresh_token",
// "scope", "token_type" must be texts and "expires_in" a number (a real is cut to an integer).
// Throws tolvane::Error otherwise.
OAuthToken parseTokenResponse(const QByteArray &body, const QString &provider,
                              const std::optional<QString> &fallbackRefreshToken = std::nullopt);

} // namespace tolvane
