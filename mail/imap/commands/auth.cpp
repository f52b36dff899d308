/*
 * Runs LOGIN and SASL AUTHENTICATE commands and refreshes the connection's capabilities
 * afterwards. login, authenticatePlain and authenticateXOAuth2 all end in authenticated(). That
 * function turns a command refusal into ImapLoginError and then takes capabilities from the tagged
 * code, from an untagged CAPABILITY, or by asking again, in that order. saslAuthenticate builds
 * the AUTHENTICATE command and answers continuations differently depending on SASL-IR.
 */
#include "mail/imap/commands/auth.h"

#include "mail/imap/errors.h"
#include "mail/net/sasl.h"

namespace mail::imap {

namespace {

QCoro::Task<void> authenticated(Connection &connection, Command command)
{
    CommandResult result;
    try {
        result = co_await connection.execute(std::move(command));
    } catch (const ImapCommandError &e) {
        // Other exceptions, such as connection errors, pass through unchanged.
        throw ImapLoginError(e.response().statusText(), e.response());
    }
    // Capabilities from the tagged OK's code take precedence; a new query is sent only when
    // neither place carried them.
    if (result.tagged.code.is("CAPABILITY")) {
        connection.setCapabilities(result.tagged.code.arguments);
        co_return;
    }
    for (const Response &r : result.untagged)
        if (r.isUntagged("CAPABILITY")) {
            connection.setCapabilities(r.data);
            co_return;
        }
    co_await connection.refreshCapabilities();
}

QCoro::Task<void> saslAuthenticate(Connection &connection, const QByteArray &mechanism,
                                   const QByteArray &initialResponse)
{
    Command command("AUTHENTICATE");
    command.arg(mechanism);
    command.sensitive = true;
    const QByteArray encoded = initialResponse.toBase64();
    if (connection.hasCapability("SASL-IR")) {
        // With SASL-IR, an empty initial response is sent as "=".
        command.arg(encoded.isEmpty() ? QByteArray("=") : encoded);
        // A further challenge is the server's error report: an empty answer lets it finish.
        command.onContinuation = [](const QByteArray &) { return QByteArray(); };
    } else {
        // Without SASL-IR, the first continuation gets the encoded response and every later one an
        // empty line. The flag is shared so it survives copies of the std::function.
        auto sent = std::make_shared<bool>(false);
        command.onContinuation = [encoded, sent](const QByteArray &) {
            if (*sent)
                return QByteArray();
            *sent = true;
            return encoded;
        };
    }
    co_await authenticated(connection, std::move(command));
}

} // namespace

QCoro::Task<void> login(Connection &connection, const QString &user, const QString &password)
{
    Command command("LOGIN");
    command.string(user.toUtf8()).string(password.toUtf8());
    command.sensitive = true;
    co_await authenticated(connection, std::move(command));
}

QCoro::Task<void> authenticatePlain(Connection &connection, const QString &user,
                                    const QString &password)
{
    const QByteArray message = net::saslPlainMessage(user, password);
    co_await saslAuthenticate(connection, "PLAIN", message);
}

QCoro::Task<void> authenticateXOAuth2(Connection &connection, const QString &user,
                                      const QString &accessToken)
{
    const QByteArray message = net::xoauth2Message(user, accessToken);
    co_await saslAuthenticate(connection, "XOAUTH2", message);
}

} // namespace mail::imap
