#pragma once

#include <QByteArray>
#include <QString>

namespace mail::imap {

// Modified UTF-7 for mailbox names (RFC 3501 section 5.1.3): "&" starts a base64 run of UTF-16
// (with "," for "/"), "-" ends it, "&-" is a literal "&". Malformed runs are kept as written.
QString decodeMailboxName(const QByteArray &encoded);
QByteArray encodeMailboxName(const QString &name);

} // namespace mail::imap
