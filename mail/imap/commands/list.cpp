/*
 * Builds LIST requests and reads their replies: list() sends the command and readList() turns each
 * well-formed untagged LIST line into a ListEntry, in the server's order, skipping lines it cannot
 * use.
 */
#include "mail/imap/commands/list.h"

namespace mail::imap {

bool ListEntry::hasAttribute(const char *name) const
{
    for (const QByteArray &a : attributes)
        if (a.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::vector<ListEntry> readList(const CommandResult &result)
{
    std::vector<ListEntry> out;
    for (const Response &r : result.untagged) {
        if (!r.isUntagged("LIST") || r.data.size() < 3 || !r.data[0].isList())
            continue;
        ListEntry entry;
        for (const Value &a : r.data[0].items)
            entry.attributes.append(a.text);
        // A NIL or empty delimiter leaves 0; otherwise only its first byte is kept.
        if (auto d = r.data[1].nstring(); d && !d->isEmpty())
            entry.delimiter = d->at(0);
        entry.encodedName = r.data[2].nstring().value_or(QByteArray());
        // INBOX is case-insensitive in IMAP, so "inbox" or "Inbox" is stored as "INBOX".
        if (entry.encodedName.compare("INBOX", Qt::CaseInsensitive) == 0)
            entry.encodedName = "INBOX";
        out.push_back(std::move(entry));
    }
    return out;
}

QCoro::Task<std::vector<ListEntry>> list(Connection &connection)
{
    Command command("LIST");
    command.arg("\"\" \"*\"");
    if (connection.hasCapability("SPECIAL-USE") && connection.hasCapability("LIST-EXTENDED"))
        command.arg("RETURN (SPECIAL-USE)");
    const CommandResult result = co_await connection.execute(std::move(command));
    co_return readList(result);
}

} // namespace mail::imap
