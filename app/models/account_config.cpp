/*
 * Converts account kinds and security modes to and from their stored names, and account records to
 * and from JSON objects and arrays. Name lookups use the position in two name arrays, so each
 * array's order must match its enum. Reading checks each key and throws RecordFormatError on a bad
 * shape, while absent optional keys fall back to the struct's defaults. encodeList and decodeList
 * apply toJson and fromJson to every element of an array.
 */
#include "app/models/account_config.h"

#include "base/json.h"

#include <array>

namespace tolvane {

namespace {

// The index of each name is the enum value it stands for, since lookups cast the index in both
// directions; reordering an array changes which enum a stored name reads back as.
constexpr std::array kindNames{"gmail", "microsoft", "imap", "pop3", "demo"};
constexpr std::array securityNames{"ssl", "starttls", "plain"};

Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// An absent key yields the fallback, but a present value outside 0..65535, such as 70000, throws
// instead of being clamped.
int port(const Json &object, const char *key, int fallback)
{
    const auto value = optionalInt(object, key);
    if (!value)
        return fallback;
    if (*value < 0 || *value > 65535)
        throw RecordFormatError(std::string("\"") + key + "\" is not a port");
    return int(*value);
}

// An absent key means ssl, while a present but unknown name throws rather than defaulting.
Security security(const Json &object, const char *key)
{
    const auto name = optionalString(object, key);
    if (!name)
        return Security::ssl;
    const auto value = securityFromName(*name);
    if (!value)
        throw RecordFormatError(std::string("\"") + key + "\" names no security");
    return *value;
}

} // namespace

QString accountKindName(AccountKind kind)
{
    // at() throws std::out_of_range for a value past the array instead of reading beyond it.
    return QString::fromLatin1(kindNames.at(std::size_t(kind)));
}

std::optional<AccountKind> accountKindFromName(const QString &name)
{
    // The comparison is exact, so "Gmail" yields nullopt; callers decide what an unknown name
    // means.
    for (std::size_t i = 0; i < kindNames.size(); ++i)
        if (name == QLatin1String(kindNames[i]))
            return AccountKind(i);
    return std::nullopt;
}

QString securityName(Security value)
{
    return QString::fromLatin1(securityNames.at(std::size_t(value)));
}

std::optional<Security> securityFromName(const QString &name)
{
    for (std::size_t i = 0; i < securityNames.size(); ++i)
        if (name == QLatin1String(securityNames[i]))
            return Security(i);
    return std::nullopt;
}

Json AccountConfig::toJson() const
{
    Json o = Json::object();
    o["id"] = id.toStdString();
    o["displayName"] = displayName.toStdString();
    o["email"] = email.toStdString();
    o["kind"] = accountKindName(kind).toStdString();
    o["incomingHost"] = incomingHost.toStdString();
    o["incomingPort"] = incomingPort;
    o["incomingSecurity"] = securityName(incomingSecurity).toStdString();
    o["outgoingHost"] = outgoingHost.toStdString();
    o["outgoingPort"] = outgoingPort;
    o["outgoingSecurity"] = securityName(outgoingSecurity).toStdString();
    o["username"] = username.toStdString();
    o["password"] = password.toStdString();
    o["oauthTokenJson"] = textOrNull(oauthTokenJson);
    o["oauthClientId"] = textOrNull(oauthClientId);
    o["avatarUrl"] = textOrNull(avatarUrl);
    o["signature"] = signature.toStdString();
    o["notificationsEnabled"] = notificationsEnabled;
    // Written as an unsigned number, so a colour read from its signed form is written back
    // unsigned.
    o["colorValue"] = colorValue ? Json(*colorValue) : Json(nullptr);
    return o;
}

AccountConfig AccountConfig::fromJson(const Json &o)
{
    if (!o.is_object())
        throw RecordFormatError("an account is not an object");
    AccountConfig a;
    a.id = requiredString(o, "id");
    // Missing text keys become empty strings; only id, email and kind are required.
    a.displayName = optionalString(o, "displayName").value_or(QString());
    a.email = requiredString(o, "email");
    const auto kind = accountKindFromName(requiredString(o, "kind"));
    if (!kind)
        throw RecordFormatError("\"kind\" names no account kind");
    a.kind = *kind;
    a.incomingHost = optionalString(o, "incomingHost").value_or(QString());
    // The port fallbacks equal the struct's defaults, so a record without ports reads back as a
    // default-constructed one would.
    a.incomingPort = port(o, "incomingPort", 993);
    a.incomingSecurity = security(o, "incomingSecurity");
    a.outgoingHost = optionalString(o, "outgoingHost").value_or(QString());
    a.outgoingPort = port(o, "outgoingPort", 465);
    a.outgoingSecurity = security(o, "outgoingSecurity");
    a.username = optionalString(o, "username").value_or(QString());
    a.password = optionalString(o, "password").value_or(QString());
    a.oauthTokenJson = optionalString(o, "oauthTokenJson");
    a.oauthClientId = optionalString(o, "oauthClientId");
    a.avatarUrl = optionalString(o, "avatarUrl");
    a.signature = optionalString(o, "signature").value_or(QString());
    // An absent key leaves the default true.
    if (const auto enabled = optionalBool(o, "notificationsEnabled"))
        a.notificationsEnabled = *enabled;
    // Example: -1 is accepted and stored as 0xFFFFFFFF through the unsigned conversion, while
    // 4294967296 is one past the range and throws.
    if (const auto color = optionalInt(o, "colorValue")) {
        // Colours are 32-bit ARGB; a signed 32-bit form of the same bits is accepted too.
        if (*color < -2147483648LL || *color > 0xFFFFFFFFLL)
            throw RecordFormatError("\"colorValue\" is not a 32-bit colour");
        a.colorValue = std::uint32_t(*color);
    }
    return a;
}

QByteArray AccountConfig::encodeList(const std::vector<AccountConfig> &accounts)
{
    Json list = Json::array();
    for (const auto &account : accounts)
        list.push_back(account.toJson());
    return QByteArray::fromStdString(list.dump());
}

std::vector<AccountConfig> AccountConfig::decodeList(const QByteArray &text)
{
    // Malformed text makes the JSON library throw its own parse error, not RecordFormatError.
    const Json list = Json::parse(text.constBegin(), text.constEnd());
    if (!list.is_array())
        throw RecordFormatError("the account list is not an array");
    std::vector<AccountConfig> accounts;
    accounts.reserve(list.size());
    for (const auto &element : list)
        accounts.push_back(fromJson(element));
    return accounts;
}

mail::Address AccountConfig::senderAddress() const
{
    // A display name of only white space trims to empty, so the address then carries no name.
    const QString name = displayName.trimmed();
    return mail::Address(email, name.isEmpty() ? std::nullopt : std::optional<QString>(name));
}

} // namespace tolvane
