/*
 * Runs FETCH or UID FETCH and delivers each parsed FETCH response as it arrives. fetchEach
 * installs a consume callback that parses every untagged FETCH, hands it to the sink and keeps it
 * out of the command result. fetch collects these into a vector, merging several responses for one
 * sequence number with mergeFetch. The vector keeps the order in which each sequence number first
 * appeared.
 */
#include "mail/imap/commands/fetch.h"

#include "base/log.h"

#include <unordered_map>

namespace mail::imap {

void mergeFetch(FetchData &into, FetchData &&more)
{
    // Only fields present in `more` overwrite, and sections merge by name with the later bytes
    // winning.
    if (more.uid)
        into.uid = more.uid;
    if (more.flags)
        into.flags = std::move(more.flags);
    if (more.size)
        into.size = more.size;
    if (more.internalDate)
        into.internalDate = more.internalDate;
    if (more.modSequence)
        into.modSequence = more.modSequence;
    if (more.envelope)
        into.envelope = std::move(more.envelope);
    if (more.bodyStructure)
        into.bodyStructure = std::move(more.bodyStructure);
    for (auto &[name, bytes] : more.sections)
        into.sections[name] = std::move(bytes);
}

QCoro::Task<void> fetchEach(Connection &connection, const QByteArray &set, bool byUid,
                            const QByteArray &items, std::function<void(FetchData &&)> sink)
{
    Command command(byUid ? "UID FETCH" : "FETCH");
    command.arg(set).arg(items);
    command.consume = [byUid, sink](const Response &r) {
        // Untagged responses other than FETCH, such as EXISTS, return false and stay in the
        // command result.
        if (!r.number || r.name != "FETCH" || r.data.empty())
            return false;
        try {
            FetchData data = parseFetch(*r.number, r.data.front());
            // For UID FETCH, a response without a UID (such as an unsolicited flag update) is
            // consumed but not delivered.
            if (!byUid || data.uid)
                sink(std::move(data));
        } catch (const ParseError &e) {
            tolvane::logLine(QStringLiteral("zerra: unreadable FETCH response skipped: %1")
                                 .arg(QString::fromLatin1(e.what())));
        }
        // Parse failures are consumed too, so a bad response is only logged.
        return true;
    };
    co_await connection.execute(std::move(command));
}

QCoro::Task<std::vector<FetchData>> fetch(Connection &connection, const QByteArray &set, bool byUid,
                                          const QByteArray &items)
{
    std::vector<FetchData> out;
    std::unordered_map<quint32, std::size_t> bySequence;
    co_await fetchEach(connection, set, byUid, items, [&](FetchData &&data) {
        // The first response for a sequence records its index. A later one, for example sequence 7
        // arriving twice, merges into that entry.
        auto [it, inserted] = bySequence.try_emplace(data.sequence, out.size());
        if (inserted)
            out.push_back(std::move(data));
        else
            mergeFetch(out[it->second], std::move(data));
    });
    co_return out;
}

} // namespace mail::imap
