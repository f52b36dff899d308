/*
 * Turns mark-read results and failures into text and decisions. The two enums become qualified
 * names, and the two error types build their messages. markReadCutoff bounds the UIDs a mark-read
 * covers. classifyMailboxReadFailure decides whether a failure is worth retrying, first by
 * exception type and then by words in its description.
 */
#include "app/services/session/mailbox_read.h"

#include "base/log.h"

#include <algorithm>
#include <array>

namespace tolvane {

// Any value not matched by a case, including an out-of-range cast, falls through to the definitive
// text.
QString toText(MailboxReadFailureKind kind)
{
    switch (kind) {
    case MailboxReadFailureKind::transient:
        return QStringLiteral("MailboxReadFailureKind.transient");
    case MailboxReadFailureKind::definitive:
        break;
    }
    return QStringLiteral("MailboxReadFailureKind.definitive");
}

// As with the failure kind, anything not matched by a case ends as the localOnly text.
QString toText(MailboxReadSyncOutcome outcome)
{
    switch (outcome) {
    case MailboxReadSyncOutcome::synced:
        return QStringLiteral("MailboxReadSyncOutcome.synced");
    case MailboxReadSyncOutcome::pending:
        return QStringLiteral("MailboxReadSyncOutcome.pending");
    case MailboxReadSyncOutcome::localOnly:
        break;
    }
    return QStringLiteral("MailboxReadSyncOutcome.localOnly");
}

// An unknown actual value prints as "unknown". For example, expected 7 with no actual gives
// "Mailbox UIDVALIDITY changed from 7 to unknown."
MailboxGenerationChanged::MailboxGenerationChanged(qint64 expected, std::optional<qint64> actual)
    : Error(QStringLiteral("Mailbox UIDVALIDITY changed from %1 to %2.")
                .arg(expected)
                .arg(actual ? QString::number(*actual) : QStringLiteral("unknown"))),
      _expected(expected), _actual(actual)
{}

MailboxReadFailure::MailboxReadFailure(MailboxReadReceipt receipt, std::exception_ptr cause,
                                       MailboxReadFailureKind kind)
    : Error(QStringLiteral("Mailbox read mutation failed: ") + describeException(cause)),
      _receipt(receipt), _cause(std::move(cause)), _kind(kind)
{}

// UIDNEXT minus one is the highest UID that can exist, floored at 0, and throughUid can only lower
// it. For example, uidNext 101 with throughUid 250 gives 100; uidNext 101 with throughUid -5 gives
// 0; only throughUid 40 gives 40; neither gives none.
std::optional<qint64> markReadCutoff(std::optional<qint64> uidNext,
                                     std::optional<qint64> throughUid)
{
    std::optional<qint64> cutoff;
    if (uidNext)
        cutoff = std::max<qint64>(*uidNext - 1, 0);
    if (throughUid) {
        const qint64 clamped = std::max<qint64>(*throughUid, 0);
        cutoff = cutoff ? std::min(*cutoff, clamped) : clamped;
    }
    return cutoff;
}

// The exception type is checked first: a MailboxReadFailure keeps its recorded kind, a generation
// change is definitive, and a timeout is transient. Any other exception, or a null pointer, goes
// on to the text matching.
MailboxReadFailureKind classifyMailboxReadFailure(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const MailboxReadFailure &failure) {
        return failure.kind();
    } catch (const MailboxGenerationChanged &) {
        return MailboxReadFailureKind::definitive;
    } catch (const TimeoutError &) {
        return MailboxReadFailureKind::transient;
    } catch (...) {
    }
    // Matching looks for lower-case substrings. "Connection reset by peer" contains "connection"
    // and is transient. "AUTHENTICATIONFAILED, connection closed" hits the definitive list first.
    const QString text = describeException(error).toLower();
    static const std::array<const char *, 9> definitive{"authenticationfailed",
                                                        "authentication failed",
                                                        "invalid credentials",
                                                        "permission denied",
                                                        "not permitted",
                                                        "read-only",
                                                        "readonly",
                                                        "not supported",
                                                        "unsupported"};
    for (const char *word : definitive)
        if (text.contains(QLatin1String(word)))
            return MailboxReadFailureKind::definitive;
    static const std::array<const char *, 13> transient{"timeout",
                                                        "timed out",
                                                        "socket",
                                                        "connection",
                                                        "reconnect",
                                                        "network",
                                                        "broken pipe",
                                                        "connection reset",
                                                        "connection closed",
                                                        "not connected",
                                                        "temporarily unavailable",
                                                        "try again",
                                                        "eof"};
    for (const char *word : transient)
        if (text.contains(QLatin1String(word)))
            return MailboxReadFailureKind::transient;
    // Text with no recognised word counts as definitive, so an unknown failure is not retried.
    return MailboxReadFailureKind::definitive;
}

} // namespace tolvane
