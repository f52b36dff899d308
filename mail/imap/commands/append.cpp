/*
 * Sends APPEND and CREATE through Connection::execute. append builds the mailbox, optional flag
 * list, optional date and message literal in that order, then reads APPENDUID from the tagged
 * response code. create treats an ALREADYEXISTS refusal as success and lets every other failure
 * propagate.
 */
#include "mail/imap/commands/append.h"

#include "mail/imap/errors.h"

#include <QLocale>

namespace mail::imap {

QCoro::Task<std::optional<AppendUid>> append(Connection &connection,
                                             const QByteArray &encodedMailbox,
                                             const QByteArrayList &flags, const QByteArray &message,
                                             std::optional<QDateTime> internalDate)
{
    Command command("APPEND");
    command.string(encodedMailbox);
    if (!flags.isEmpty())
        command.arg('(' + flags.join(' ') + ')');
    if (internalDate && internalDate->isValid()) {
        // The C locale gives English month abbreviations. The time is converted to UTC so the zone
        // can always be written as +0000.
        const QString date =
            QLocale::c().toString(internalDate->toUTC(), QStringLiteral("dd-MMM-yyyy hh:mm:ss"));
        command.arg('"' + date.toLatin1() + " +0000\"");
    }
    command.literal(message);
    const CommandResult result = co_await connection.execute(std::move(command));
    const ResponseCode &code = result.tagged.code;
    // Both numbers must parse and fit in 32 bits; otherwise the result is nullopt even though the
    // append succeeded.
    if (code.is("APPENDUID") && code.arguments.size() >= 2) {
        const auto validity = code.arguments[0].number();
        const auto uid = code.arguments[1].number();
        if (validity && uid && *validity <= 0xffffffffu && *uid <= 0xffffffffu)
            co_return AppendUid{quint32(*validity), quint32(*uid)};
    }
    co_return std::nullopt;
}

QCoro::Task<void> create(Connection &connection, const QByteArray &encodedMailbox)
{
    Command command("CREATE");
    command.string(encodedMailbox);
    try {
        co_await connection.execute(std::move(command));
    } catch (const ImapCommandError &e) {
        // Any other refusal is rethrown unchanged.
        if (!e.code().is("ALREADYEXISTS"))
            throw;
    }
}

} // namespace mail::imap
