/*
 * Sends COPY, MOVE and UID EXPUNGE and reads the COPYUID code that reports where copied messages
 * landed. move() and copy() differ only in the command name passed to transfer(), which runs the
 * command and lets copyUidOf() search the tagged and untagged responses for COPYUID.
 */
#include "mail/imap/commands/move.h"

#include "mail/imap/commands/sequence_set.h"

namespace mail::imap {

std::optional<CopyUid> readCopyUid(const ResponseCode &code)
{
    if (!code.is("COPYUID") || code.arguments.size() < 3)
        return std::nullopt;
    const auto validity = code.arguments[0].number();
    const auto source = parseSequenceSet(code.arguments[1].text);
    const auto destination = parseSequenceSet(code.arguments[2].text);
    // UIDVALIDITY must fit 32 bits, and both sets must hold the same count so that sourceUids[i]
    // pairs with destinationUids[i]; for example "3:5" against "10,12" is rejected.
    if (!validity || *validity > 0xffffffffu || !source || !destination ||
        source->size() != destination->size())
        return std::nullopt;
    return CopyUid{quint32(*validity), *source, *destination};
}

namespace {

std::optional<CopyUid> copyUidOf(const CommandResult &result)
{
    // The tagged code is checked first, then each untagged OK; the first readable COPYUID wins.
    if (auto uid = readCopyUid(result.tagged.code))
        return uid;
    for (const Response &r : result.untagged)
        if (r.status == Status::Ok)
            if (auto uid = readCopyUid(r.code))
                return uid;
    return std::nullopt;
}

QCoro::Task<std::optional<CopyUid>> transfer(Connection &connection, const char *name,
                                             const QByteArray &set, const QByteArray &encodedTarget)
{
    Command command(name);
    command.arg(set).string(encodedTarget);
    const CommandResult result = co_await connection.execute(std::move(command));
    co_return copyUidOf(result);
}

} // namespace

QCoro::Task<std::optional<CopyUid>> move(Connection &connection, const QByteArray &set, bool byUid,
                                         const QByteArray &encodedTarget)
{
    return transfer(connection, byUid ? "UID MOVE" : "MOVE", set, encodedTarget);
}

QCoro::Task<std::optional<CopyUid>> copy(Connection &connection, const QByteArray &set, bool byUid,
                                         const QByteArray &encodedTarget)
{
    return transfer(connection, byUid ? "UID COPY" : "COPY", set, encodedTarget);
}

QCoro::Task<void> uidExpunge(Connection &connection, const QByteArray &uidSet)
{
    Command command("UID EXPUNGE");
    command.arg(uidSet);
    // The result is not read; a NO or BAD still throws from execute().
    co_await connection.execute(std::move(command));
}

} // namespace mail::imap
