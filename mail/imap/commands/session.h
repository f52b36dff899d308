#pragma once

#include "mail/imap/connection.h"

namespace mail::imap {

// NOOP: gives the server a chance to report new mail (RFC 3501 6.1.2).
QCoro::Task<void> noop(Connection &connection);
// LOGOUT; the server's BYE and the close that follows are expected.
QCoro::Task<void> logout(Connection &connection);
// ENABLE (RFC 5161); returns the extensions the server enabled.
QCoro::Task<QSet<QByteArray>> enable(Connection &connection, const QByteArrayList &extensions);

} // namespace mail::imap
