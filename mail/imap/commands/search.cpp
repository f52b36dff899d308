/*
 * Runs UID SEARCH from raw keys and string arguments and collects the UIDs of every untagged
 * SEARCH response into one list.
 */
#include "mail/imap/commands/search.h"

namespace mail::imap {

QCoro::Task<std::vector<quint32>> uidSearch(Connection &connection,
                                            const std::vector<SearchTerm> &terms, bool charsetUtf8)
{
    Command command("UID SEARCH");
    if (charsetUtf8)
        command.arg("CHARSET UTF-8");
    for (const SearchTerm &term : terms) {
        if (term.isString)
            command.string(term.bytes);
        else
            command.arg(term.bytes);
    }
    const CommandResult result = co_await connection.execute(std::move(command));
    std::vector<quint32> uids;
    for (const Response &r : result.untagged) {
        if (!r.isUntagged("SEARCH"))
            continue;
        // Only values that are valid UIDs, 1 to 4294967295, are kept; zero, oversized or
        // non-numeric entries are dropped.
        for (const Value &v : r.data)
            if (auto n = v.number(); n && *n > 0 && *n <= 0xffffffffu)
                uids.push_back(quint32(*n));
    }
    co_return uids;
}

} // namespace mail::imap
