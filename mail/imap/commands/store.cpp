/*
 * Sends STORE or UID STORE with the .SILENT item form, so the server is asked not to echo FETCH
 * responses.
 */
#include "mail/imap/commands/store.h"

namespace mail::imap {

QCoro::Task<void> store(Connection &connection, const QByteArray &set, bool byUid,
                        FlagChange change, const QByteArrayList &flags)
{
    Command command(byUid ? "UID STORE" : "STORE");
    const char *item = change == FlagChange::Add      ? "+FLAGS.SILENT"
                       : change == FlagChange::Remove ? "-FLAGS.SILENT"
                                                      : "FLAGS.SILENT";
    // An empty list sends "()", which with Replace clears all flags.
    command.arg(set).arg(item).arg('(' + flags.join(' ') + ')');
    co_await connection.execute(std::move(command));
}

} // namespace mail::imap
