#pragma once

#include "base/time.h"
#include "mail/mime/address.h"

#include <QString>

#include <optional>

namespace mail {

// The header summary a server hands out without the message (IMAP ENVELOPE, RFC 3501 section
// 7.4.2), or that a cache keeps. Texts are decoded. A plain value.
struct Envelope
{
    std::optional<QString> messageId; // as sent, angle brackets included
    AddressList from;
    AddressList sender;
    AddressList replyTo;
    AddressList to;
    AddressList cc;
    AddressList bcc;
    std::optional<QString> subject;
    std::optional<tolvane::Instant> date;
    std::optional<QString> inReplyTo; // as sent

    friend bool operator==(const Envelope &, const Envelope &) = default;
};

} // namespace mail
