// Signing in (RFC 4954): the mechanisms the server announces, never one it does not.
#include "mail/smtp/smtp_client.h"

#include "mail/net/sasl.h"
#include "mail/smtp/smtp_errors.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace mail {

namespace {

// The base64 text of a 334 challenge line.
QByteArray challengeOf(const SmtpReply &reply)
{
    const QStringList texts = reply.texts();
    return texts.isEmpty() ? QByteArray() : texts.constLast().trimmed().toLatin1();
}

} // namespace

QCoro::Task<void> SmtpClient::authenticate()
{
    if (net::hasLineBreak(_settings.userName) || net::hasLineBreak(_settings.password) ||
        net::hasLineBreak(_settings.oauthAccessToken))
        throw SmtpError(QStringLiteral("The sign-in details contain a line break."));
    if (!_settings.oauthAccessToken.isEmpty()) {
        if (!_capabilities.offersAuth(QStringLiteral("XOAUTH2")))
            throw SmtpError(QStringLiteral("The SMTP server %1 does not offer XOAUTH2 sign-in.")
                                .arg(_settings.host));
        co_await authXoauth2();
        co_return;
    }
    if (_settings.userName.isEmpty() && _settings.password.isEmpty())
        co_return;
    // A server that announces no AUTH at all takes mail without signing in (a relay that knows
    // its clients); it decides at MAIL FROM, and its refusal then carries its own text.
    if (!_capabilities.has(QStringLiteral("AUTH")))
        co_return;
    if (_capabilities.offersAuth(QStringLiteral("PLAIN")))
        co_await authPlain();
    else if (_capabilities.offersAuth(QStringLiteral("LOGIN")))
        co_await authLogin();
    else if (_capabilities.offersAuth(QStringLiteral("CRAM-MD5")))
        co_await authCramMd5();
    else
        throw SmtpError(
            QStringLiteral("The SMTP server %1 offers no sign-in method Tolvane "
                           "supports (%2).")
                .arg(_settings.host, _capabilities.authMechanisms().join(QStringLiteral(", "))));
}

QCoro::Task<void> SmtpClient::authPlain()
{
    const QByteArray response =
        net::saslPlainMessage(_settings.userName, _settings.password).toBase64();
    SmtpReply reply = co_await command("AUTH PLAIN " + response);
    if (reply.code == 334) // a server that ignores the initial response asks for it again
        reply = co_await command(response);
    if (reply.code != 235)
        throw SmtpAuthenticationError(reply);
}

QCoro::Task<void> SmtpClient::authLogin()
{
    SmtpReply reply = co_await command("AUTH LOGIN");
    if (reply.code == 334)
        reply = co_await command(_settings.userName.toUtf8().toBase64());
    if (reply.code == 334)
        reply = co_await command(_settings.password.toUtf8().toBase64());
    if (reply.code != 235)
        throw SmtpAuthenticationError(reply);
}

QCoro::Task<void> SmtpClient::authCramMd5()
{
    SmtpReply reply = co_await command("AUTH CRAM-MD5");
    if (reply.code == 334) {
        const QByteArray challenge = QByteArray::fromBase64(challengeOf(reply));
        const QByteArray digest =
            QMessageAuthenticationCode::hash(challenge, _settings.password.toUtf8(),
                                             QCryptographicHash::Md5)
                .toHex();
        reply = co_await command((_settings.userName.toUtf8() + ' ' + digest).toBase64());
    }
    if (reply.code != 235)
        throw SmtpAuthenticationError(reply);
}

QCoro::Task<void> SmtpClient::authXoauth2()
{
    const QByteArray token = net::xoauth2Message(_settings.userName, _settings.oauthAccessToken);
    SmtpReply reply = co_await command("AUTH XOAUTH2 " + token.toBase64());
    QString detail;
    if (reply.code == 334) {
        // The error challenge: a base64 JSON status; an empty line ends the exchange and the
        // server then answers with its refusal.
        detail = QString::fromUtf8(QByteArray::fromBase64(challengeOf(reply)));
        reply = co_await command(QByteArray());
    }
    if (reply.code != 235)
        throw SmtpAuthenticationError(reply, detail);
}

} // namespace mail
