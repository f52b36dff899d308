#pragma once

#include "mail/mime/address.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane {

// Stored by name, in this order.
enum class AccountKind { gmail, microsoft, imap, pop3, demo };
enum class Security { ssl, starttls, plain };

QString accountKindName(AccountKind kind);
std::optional<AccountKind> accountKindFromName(const QString &name); // exact, case-sensitive
QString securityName(Security security);
std::optional<Security> securityFromName(const QString &name);

// A stored record that does not have the expected shape: missing required key, wrong JSON type or an
// unknown enum name. Callers that must be tolerant catch it.
class RecordFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One mail account. A plain value: changes build a new record, except that a refreshed OAuth token is
// written into oauthTokenJson of the existing record.
struct AccountConfig
{
    QString id;
    QString displayName;
    QString email;
    AccountKind kind = AccountKind::imap;
    QString incomingHost;
    int incomingPort = 993;
    Security incomingSecurity = Security::ssl;
    QString outgoingHost;
    int outgoingPort = 465;
    Security outgoingSecurity = Security::ssl;
    QString username;
    QString password;
    std::optional<QString> oauthTokenJson;
    std::optional<QString> oauthClientId;
    std::optional<QString> avatarUrl;
    QString signature;
    bool notificationsEnabled = true;
    std::optional<std::uint32_t> colorValue; // ARGB

    // Exactly eighteen keys in field order; absent optional values are written as null.
    nlohmann::ordered_json toJson() const;
    // Throws RecordFormatError (or a JSON error) when the object does not have the stored shape.
    static AccountConfig fromJson(const nlohmann::ordered_json &object);

    // Compact JSON array text; decodeList fails as a whole when any element fails.
    static QByteArray encodeList(const std::vector<AccountConfig> &accounts);
    static std::vector<AccountConfig> decodeList(const QByteArray &text);

    // The sender of mail written from the account: trimmed display name (none when empty) and email.
    mail::Address senderAddress() const;

    bool operator==(const AccountConfig &) const = default;
};

} // namespace tolvane
