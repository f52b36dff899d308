/*
 * Small session commands: NOOP, LOGOUT and ENABLE, each a single execute() call.
 */
#include "mail/imap/commands/session.h"

#include "mail/imap/errors.h"

namespace mail::imap {

QCoro::Task<void> noop(Connection &connection)
{
    co_await connection.execute(Command("NOOP"));
}

QCoro::Task<void> logout(Connection &connection)
{
    // Only a lost connection is swallowed; a NO or BAD reply still throws and the close below is
    // skipped.
    try {
        co_await connection.execute(Command("LOGOUT"));
    } catch (const ImapConnectionError &) {
        // The server may close before its tagged OK arrives.
    }
    connection.close(QStringLiteral("Connection closed after LOGOUT."));
}

QCoro::Task<QSet<QByteArray>> enable(Connection &connection, const QByteArrayList &extensions)
{
    Command command("ENABLE");
    for (const QByteArray &extension : extensions)
        command.arg(extension);
    const CommandResult result = co_await connection.execute(std::move(command));
    QSet<QByteArray> enabled;
    // Names are uppercased and collected from every ENABLED response, so duplicates merge.
    for (const Response &r : result.untagged)
        if (r.isUntagged("ENABLED"))
            for (const Value &v : r.data)
                enabled.insert(v.text.toUpper());
    co_return enabled;
}

} // namespace mail::imap
