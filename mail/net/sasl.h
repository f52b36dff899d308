#pragma once

#include <QByteArray>
#include <QString>

namespace mail::net {

// The sign-in texts that POP3 and SMTP send the same way; each protocol base64-encodes them.

// A user name, password or token with a line break in it would end the command early and let
// the rest pass for commands of its own.
bool hasLineBreak(const QString &text);

// The SASL PLAIN message (RFC 4616) without an authorisation identity.
QByteArray saslPlainMessage(const QString &user, const QString &password);

// The XOAUTH2 initial client response for an OAuth access token.
QByteArray xoauth2Message(const QString &user, const QString &accessToken);

} // namespace mail::net
