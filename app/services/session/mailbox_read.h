#pragma once

#include "base/errors.h"

#include <QString>

#include <exception>
#include <optional>

namespace tolvane {

// The UIDVALIDITY and highest mod-sequence of a mailbox as the server reported them when a mail
// session last selected it.
struct MailboxSyncState
{
    std::optional<qint64> uidValidity;
    std::optional<qint64> highestModSequence;

    friend bool operator==(const MailboxSyncState &, const MailboxSyncState &) = default;
};

// What markMailboxRead marked (or, when localOnly, is to be marked).
struct MailboxReadReceipt
{
    // The highest UID marked read; none means every message of the mailbox.
    std::optional<qint64> throughUid;
    // The mailbox's UIDVALIDITY as selected (for a local-only receipt: the value passed in).
    std::optional<qint64> uidValidity;
    // No server was changed (POP3 accounts, the demo session).
    bool localOnly = false;

    friend bool operator==(const MailboxReadReceipt &, const MailboxReadReceipt &) = default;
};

enum class MailboxReadFailureKind { transient, definitive };
// The store's result of one mark-read attempt.
enum class MailboxReadSyncOutcome { synced, pending, localOnly };

// "MailboxReadFailureKind.transient", "MailboxReadSyncOutcome.localOnly", ...
QString toText(MailboxReadFailureKind kind);
QString toText(MailboxReadSyncOutcome outcome);

// The mailbox was recreated on the server (its UIDVALIDITY moved): the UIDs of a mark-read
// request no longer name the same messages.
class MailboxGenerationChanged : public Error
{
public:
    MailboxGenerationChanged(qint64 expected, std::optional<qint64> actual);
    qint64 expected() const { return _expected; }
    std::optional<qint64> actual() const { return _actual; }

private:
    qint64 _expected;
    std::optional<qint64> _actual;
};

// markMailboxRead failed after the mailbox was selected. Carries the receipt computed before the
// failure so that the store can keep it in its pending intent.
class MailboxReadFailure : public Error
{
public:
    MailboxReadFailure(MailboxReadReceipt receipt, std::exception_ptr cause,
                       MailboxReadFailureKind kind);
    const MailboxReadReceipt &receipt() const { return _receipt; }
    const std::exception_ptr &cause() const { return _cause; }
    MailboxReadFailureKind kind() const { return _kind; }

private:
    MailboxReadReceipt _receipt;
    std::exception_ptr _cause;
    MailboxReadFailureKind _kind;
};

// The highest UID a mark-read covers: through `throughUid` (negative counts as 0) and below
// UIDNEXT; none when neither is known, which means every message.
std::optional<qint64> markReadCutoff(std::optional<qint64> uidNext,
                                     std::optional<qint64> throughUid);

// Whether retrying a failed mark-read may help. Definitive refusals (sign-in, permissions,
// read-only mailboxes, missing server support) are recognised before transient network words,
// so a text with both counts as definitive; anything unrecognised is definitive.
MailboxReadFailureKind classifyMailboxReadFailure(std::exception_ptr error);

} // namespace tolvane
