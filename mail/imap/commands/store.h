#pragma once

#include "mail/imap/connection.h"

namespace mail::imap {

enum class FlagChange : quint8 { Add, Remove, Replace };

// STORE or UID STORE of `flags` on `set` with .SILENT (RFC 3501 6.4.6).
QCoro::Task<void> store(Connection &connection, const QByteArray &set, bool byUid,
                        FlagChange change, const QByteArrayList &flags);

} // namespace mail::imap
