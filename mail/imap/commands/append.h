#pragma once

#include "mail/imap/connection.h"

#include <QDateTime>

#include <optional>

namespace mail::imap {

// APPENDUID (RFC 4315 3).
struct AppendUid
{
    quint32 uidValidity = 0;
    quint32 uid = 0;
};

// APPEND `message` to `encodedMailbox` with `flags` (RFC 3501 6.3.11); the message goes out
// as a literal.
QCoro::Task<std::optional<AppendUid>> append(Connection &connection,
                                             const QByteArray &encodedMailbox,
                                             const QByteArrayList &flags, const QByteArray &message,
                                             std::optional<QDateTime> internalDate = std::nullopt);

// CREATE (RFC 3501 6.3.3); a mailbox that already exists ([ALREADYEXISTS], RFC 5530 3) counts
// as created.
QCoro::Task<void> create(Connection &connection, const QByteArray &encodedMailbox);

} // namespace mail::imap
