#pragma once

#include "mail/imap/connection.h"

namespace mail::imap {

// LOGIN (RFC 3501 6.2.3). A refusal throws ImapLoginError with the server's text. Afterwards
// the capabilities are those the server announced after authentication (asked again when
// the tagged OK carried none).
QCoro::Task<void> login(Connection &connection, const QString &user, const QString &password);

// AUTHENTICATE PLAIN (RFC 4616), with SASL-IR (RFC 4959) when offered.
QCoro::Task<void> authenticatePlain(Connection &connection, const QString &user,
                                    const QString &password);

// AUTHENTICATE XOAUTH2 with an OAuth access token, with SASL-IR when offered. The server's
// error challenge is answered with an empty line, after which it sends its NO.
QCoro::Task<void> authenticateXOAuth2(Connection &connection, const QString &user,
                                      const QString &accessToken);

} // namespace mail::imap
