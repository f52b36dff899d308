/*
 * Converts OAuth tokens between their stored JSON form and OAuthToken, and builds tokens from the
 * providers' token responses. Both paths go through parseObject and readToken, so a stored record
 * and a fresh response must pass the same field checks. parseTokenResponse first fills in the
 * provider, a fallback refresh token and a creation time, then reads the object as a stored one.
 * Every failure ends in fail(), which names only the field or the problem and never the text.
 */
#include "app/services/auth/oauth_token.h"

#include "base/errors.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tolvane {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const char *what)
{
    throw Error(QStringLiteral("The OAuth token could not be read: %1.").arg(QLatin1String(what)));
}

QString requiredText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        fail(key);
    return QString::fromStdString(it->get<std::string>());
}

// Accepts any JSON number: signed integers as they are, unsigned ones only up to the int64
// maximum, and reals cut toward zero, so 3599.9 becomes 3599 and -0.5 becomes 0. Reals beyond
// ±9.0e18 are refused, which keeps the cast below the int64 limit of about 9.22e18.
std::int64_t requiredInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        fail(key);
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            fail(key);
        return std::int64_t(value);
    }
    const double value = std::trunc(it->get<double>());
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
        fail(key);
    return std::int64_t(value);
}

Json parseObject(const QByteArray &text)
{
    // With exceptions off, a syntax error yields a discarded value instead of throwing; the object
    // check below turns that into the same Error as a non-object.
    Json object = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        fail("not a JSON object");
    return object;
}

OAuthToken readToken(const Json &object)
{
    OAuthToken token;
    token.accessToken = requiredText(object, "access_token");
    token.expiresIn = requiredInteger(object, "expires_in");
    token.refreshToken = requiredText(object, "refresh_token");
    token.scope = requiredText(object, "scope");
    token.tokenType = requiredText(object, "token_type");
    // A created text that does not parse as ISO-8601 fails the same way as a missing one.
    const auto created = fromIso8601(requiredText(object, "created"));
    if (!created)
        fail("created");
    token.created = *created;
    token.provider = requiredText(object, "provider");
    return token;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

QByteArray OAuthToken::toJson() const
{
    // ordered_json keeps insertion order, so the order of these assignments fixes the key order of
    // the output.
    Json object = Json::object();
    object["access_token"] = utf8(accessToken);
    object["expires_in"] = expiresIn;
    object["refresh_token"] = utf8(refreshToken);
    object["scope"] = utf8(scope);
    object["token_type"] = utf8(tokenType);
    object["created"] = utf8(toIso8601(created));
    object["provider"] = utf8(provider);
    return QByteArray::fromStdString(object.dump());
}

OAuthToken OAuthToken::fromJson(const QByteArray &json)
{
    return readToken(parseObject(json));
}

OAuthToken parseTokenResponse(const QByteArray &body, const QString &provider,
                              const std::optional<QString> &fallbackRefreshToken)
{
    Json object = parseObject(body);
    // The provider is always overwritten, so a field of that name in the body never wins.
    object["provider"] = utf8(provider);
    // Only an absent key takes the fallback; a refresh_token that is present but not a text still
    // fails in readToken.
    if (fallbackRefreshToken && !object.contains("refresh_token"))
        object["refresh_token"] = utf8(*fallbackRefreshToken);
    // A created field in the body is kept, and it must then parse as ISO-8601.
    if (!object.contains("created"))
        object["created"] = utf8(toIso8601(now()));
    return readToken(object);
}

} // namespace tolvane
