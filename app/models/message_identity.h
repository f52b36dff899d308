#pragma once

#include "mail/mime/message.h"

#include <QString>
#include <QStringView>

#include <optional>

// When two copies of a message are the same e-mail, and who sent a message.
namespace tolvane {

// The Message-ID in its comparable form: "<" + the id in lower case, without white space, + ">".
// The header first (any case of its name); the envelope's when the header is missing or empty.
std::optional<QString> canonicalMessageId(const mail::Message &message);
// The normalisation itself, on one Message-ID text.
std::optional<QString> canonicalMessageIdText(const std::optional<QString> &text);

// A key for the message that the store, the folder cache and the views use: the canonical
// Message-ID, else "uid:N", else "seq:N", else "object:N" (unique to the object in this process).
QString mailboxMessageIdentity(const mail::Message &message);

// An e-mail address in the form in which two spellings of one mailbox compare equal: lower
// case, without a "+tag", and for the consumer Gmail domains without dots in the local part.
QString canonicalMailboxAddress(QStringView address);

// The e-mail of the first From address; none without a From address.
std::optional<QString> fromEmail(const mail::Message &message);
// The personal name of the first From address (trimmed) when it has one, else its e-mail;
// "Unknown" without a From address.
QString fromDisplay(const mail::Message &message);
// Whether the message is from `address`, comparing canonical addresses.
bool isFromMe(const mail::Message &message, QStringView address);

} // namespace tolvane
