#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tolvane {

// The message a desktop notification is about, carried in the notification as a small JSON
// payload: {"v":1,"accountId":…,"messageId":…,"uid":…}, the last two only when present.
struct MailNotificationTarget
{
    QString accountId;
    std::optional<QString> messageId; // canonical Message-ID, as the caller gave it
    std::optional<std::int64_t> uid;  // UID in its mailbox

    QString encode() const;

    // None for no text, for JSON that is not an object, and for an object without a text
    // "accountId". A text that is not JSON at all, or an object whose "messageId" is not text or
    // whose "uid" is not a number, is taken as a bare account id: the whole text becomes
    // `accountId`. A real "uid" is truncated; one that is not finite or beyond the 64-bit range
    // is absent. "v" is not examined.
    static std::optional<MailNotificationTarget> decode(const std::optional<QString> &payload);

    bool operator==(const MailNotificationTarget &) const = default;
};

} // namespace tolvane
