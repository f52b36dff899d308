#pragma once

#include "base/json.h"
#include "base/time.h"

#include <QHashFunctions>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane {

// One mark-mailbox-read request that the server has not confirmed yet. Kept in the pending-read
// journal so that it is retried after a restart.
struct PendingInboxReadIntent
{
    QString accountId;                       // not blank
    QString mailboxPath;                     // not blank
    std::optional<std::int64_t> uidValidity; // ≥ 0 when present
    std::optional<std::int64_t> throughUid;  // ≥ 0 when present
    Instant createdAt;

    // "accountId", "mailboxPath", "uidValidity" and "throughUid" (each only when present),
    // "createdAt" (ISO-8601 in UTC).
    Json toJson() const;
    // Reads the current and every earlier record shape; none for anything unusable.
    static std::optional<PendingInboxReadIntent> tryFromJson(const Json &element);

    friend bool operator==(const PendingInboxReadIntent &,
                           const PendingInboxReadIntent &) = default;
};

size_t qHash(const PendingInboxReadIntent &intent, size_t seed = 0) noexcept;

// Drops intents with a blank account or mailbox or a negative number, and keeps one intent per
// account and mailbox: the one with the latest createdAt (on a tie, the later one in the list), in
// the position where that mailbox first appeared.
std::vector<PendingInboxReadIntent>
normalisePendingInboxReadIntents(const std::vector<PendingInboxReadIntent> &intents);

// The journal as stored under "mail.pendingInboxReads.v1", whatever shape an earlier version
// wrote: a JSON text of {"version", "intents"|"pending"|"records"} or of a bare array, or a list
// of JSON texts. Anything unreadable gives an empty list.
std::vector<PendingInboxReadIntent> readPendingInboxReadJournal(const std::optional<Json> &stored);

// True when a stored journal cannot be read by this version (not JSON, a newer version, an
// unknown shape), so that it must be kept before a save replaces it. An absent value is fine.
bool pendingInboxReadJournalIsUnreadable(const std::optional<Json> &stored);

// The tolerant readers of journal records, exposed for their tests.
// An integer unchanged, a real truncated, a decimal text; none when negative or anything else.
std::optional<std::int64_t> journalNonNegativeInt(const Json &value);
// An ISO-8601 text, or a number (or numeric text) of seconds below 10^11, of microseconds from
// 10^14, of milliseconds between; none for anything else.
std::optional<Instant> journalDateTime(const Json &value);

} // namespace tolvane
