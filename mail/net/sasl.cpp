/*
 * Builds the raw sign-in payloads that POP3 and SMTP base64-encode.
 */
#include "mail/net/sasl.h"

namespace mail::net {

bool hasLineBreak(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

QByteArray saslPlainMessage(const QString &user, const QString &password)
{
    // An empty authorisation identity, then user and password, each preceded by a NUL byte.
    return QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8();
}

QByteArray xoauth2Message(const QString &user, const QString &accessToken)
{
    return "user=" + user.toUtf8() + "\x01" + "auth=Bearer " + accessToken.toUtf8() + "\x01\x01";
}

} // namespace mail::net
