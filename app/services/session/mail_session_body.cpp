// Body download: complete messages within 25 MiB, in batches where possible; bigger ones (or
// ones of unknown size) rebuilt from their text parts within an 18 MiB budget.
#include "app/services/session/mail_session.h"

#include "base/async.h"
#include "base/log.h"

#include <QHash>
#include <QSet>

#include <array>

namespace tolvane {

using mail::Mailbox;
using mail::MessagePtr;

namespace {

// A time limit leaves the request running after the caller has gone, and the mail client's
// operations take their arguments by reference: these own copies for as long as the request runs.

QCoro::Task<QList<MessagePtr>> fetchSequenceOwned(mail::MailClient *client, Mailbox mailbox,
                                                  mail::MessageSequence sequence,
                                                  mail::FetchPreference preference)
{
    // Awaiting inside this coroutine keeps the by-value parameters in its frame until the client
    // finishes; returning the client's task without awaiting it would drop them.
    co_return co_await client->fetchMessageSequence(mailbox, sequence, preference);
}

// maxBytes goes to the client unchanged; the one caller here passes completeDownloadLimit.
QCoro::Task<MessagePtr> fetchContentsOwned(mail::MailClient *client, Mailbox mailbox,
                                           MessagePtr message, qint64 maxBytes)
{
    co_return co_await client->fetchMessageContents(mailbox, message, maxBytes);
}

QCoro::Task<QByteArray> fetchPartOwned(mail::MailClient *client, Mailbox mailbox,
                                       MessagePtr message, QString section)
{
    co_return co_await client->fetchMessagePart(mailbox, message, section);
}

// POP3 needs no mailbox; the message alone names what to download.
QCoro::Task<MessagePtr> fetchPopContentsOwned(mail::Pop3Client *client, MessagePtr message)
{
    co_return co_await client->fetchMessageContents(message);
}

} // namespace

// Resolution order: the caller's mailbox, then the IMAP client's current selection, else a
// constructed INBOX; the last also covers POP3 and a session with no IMAP client.
Mailbox MailSession::_bodyMailbox(const std::optional<Mailbox> &mailbox) const
{
    if (mailbox)
        return *mailbox;
    // Without a named mailbox the message belongs to the one selected now.
    if (_imap && _imap->selectedMailbox())
        return *_imap->selectedMailbox();
    return Mailbox::fromEncodedPath(QStringLiteral("INBOX"), std::nullopt,
                                    mail::MailboxFlag::inbox);
}

// Queued at the head, so a body the user opens runs before waiting background work; the captured
// shared pointer keeps the session alive while the request waits.
QCoro::Task<MessagePtr> MailSession::fetchContents(MessagePtr message,
                                                   std::optional<Mailbox> mailbox)
{
    auto s = self();
    return _withIncomingMailbox<MessagePtr>(
        [s, message, mailbox]() { return s->_fetchContentsNow(message, mailbox); }, true);
}

QCoro::Task<MessagePtr> MailSession::_fetchContentsNow(MessagePtr message,
                                                       std::optional<Mailbox> mailbox)
{
    const auto keep = self();
    // Stays empty on POP3 or without a named mailbox, so the capture then relies on the client's
    // current selection.
    std::optional<Mailbox> selected;
    if (!isPop() && mailbox)
        selected = co_await imap().selectMailbox(*mailbox);
    const QList<MessagePtr> one{message};
    // Messages whose known size is within completeDownloadLimit are skipped there, so a typical
    // message costs no extra round trip.
    co_await _resolveBodyStructures(one, mailbox);
    MessagePtr result = co_await _fetchBoundedContents(message, mailbox);
    // Reached only when the download succeeded; any exception above skips recording the state.
    if (mailbox)
        _captureSelectedMailbox(*mailbox, selected);
    co_return result;
}

QCoro::Task<QList<MessagePtr>> MailSession::fetchContentsBatch(std::optional<Mailbox> mailbox,
                                                               QList<MessagePtr> messages)
{
    auto s = self();
    return _withIncomingMailbox<QList<MessagePtr>>(
        [s, mailbox, messages]() { return s->_fetchContentsBatchNow(mailbox, messages); }, true);
}

// Three passes. Messages the batch planner accepts are fetched whole in batches. The rest get a
// body-structure preflight and a second batch pass. Whatever was never batched is then fetched
// alone within bounds. On IMAP, failures after the selection are only logged, so the result can
// hold fewer messages than were given.
QCoro::Task<QList<MessagePtr>> MailSession::_fetchContentsBatchNow(std::optional<Mailbox> mailbox,
                                                                   QList<MessagePtr> messages)
{
    const auto keep = self();
    std::optional<Mailbox> selected;
    if (!isPop() && mailbox)
        selected = co_await imap().selectMailbox(*mailbox);
    QList<MessagePtr> result;
    QList<MessagePtr> pending;
    for (const MessagePtr &message : messages) {
        if (_hasHydratedMailBody(*message))
            result.append(message);
        else
            pending.append(message);
    }

    // POP3 has neither batches nor body structures. Each message is fetched whole, a refusal is
    // logged and skipped, and any other error ends the whole call.
    if (isPop()) {
        for (const MessagePtr &message : pending) {
            try {
                result.append(co_await _fetchBoundedContents(message, mailbox));
            } catch (const MailBodyDownloadRefused &refusal) {
                logLine(QStringLiteral("zerra: skipped POP body: ") + refusal.message());
            }
        }
        co_return result;
    }

    // A message goes in here before its batch runs, so a failed or timed-out batch is not retried
    // message by message later.
    QSet<QString> attempted;
    auto downloadBatches = [&](const QList<MessagePtr> &candidates) -> QCoro::Task<void> {
        const Mailbox where = _bodyMailbox(mailbox);
        // Candidates the planner leaves out of every batch are not marked attempted and fall
        // through to the later passes.
        const QList<QList<MessagePtr>> batches = planFullBodyFetchBatches(candidates);
        for (const QList<MessagePtr> &batch : batches) {
            for (const MessagePtr &message : batch)
                attempted.insert(_serverMessageIdentity(*message));
            try {
                const mail::MessageSequence sequence = mail::MessageSequence::of(batch);
                auto download =
                    fetchSequenceOwned(&imap(), where, sequence, mail::FetchPreference::full);
                const QList<MessagePtr> fetched =
                    co_await withTimeout(std::move(download), _environment.limits.fullBatch);
                result += fetched;
            } catch (...) {
                logLine(QStringLiteral("zerra: bounded body batch failed: ") +
                        describeException(std::current_exception()));
            }
        }
    };
    co_await downloadBatches(pending);

    // For example, if the first pass batched three of five pending messages, only the other two go
    // to the preflight.
    QList<MessagePtr> stillPending;
    for (const MessagePtr &message : pending)
        if (!attempted.contains(_serverMessageIdentity(*message)))
            stillPending.append(message);
    // A failed preflight is only logged; the messages keep the size and structure they had and
    // still reach the bounded fetch.
    try {
        co_await _resolveBodyStructures(stillPending, mailbox);
    } catch (...) {
        logLine(QStringLiteral("zerra: body structure preflight failed: ") +
                describeException(std::current_exception()));
    }
    // The preflight may have learned sizes that now fit a full batch.
    co_await downloadBatches(stillPending);

    // Walks pending rather than stillPending, skipping whatever either batch pass attempted.
    for (const MessagePtr &message : pending) {
        if (attempted.contains(_serverMessageIdentity(*message)))
            continue;
        try {
            result.append(co_await _fetchBoundedContents(message, mailbox));
        } catch (const MailBodyDownloadRefused &refusal) {
            logLine(QStringLiteral("zerra: skipped oversized body: ") + refusal.message());
        } catch (...) {
            logLine(QStringLiteral("zerra: bounded text-body fetch failed: ") +
                    describeException(std::current_exception()));
        }
    }
    if (mailbox)
        _captureSelectedMailbox(*mailbox, selected);
    co_return result;
}

// Fills in the size, body structure and any missing envelope or flags of messages whose size is
// unknown or above the limit. UID-addressed messages and the others are fetched in separate
// requests, and a time-out or error propagates to the caller.
QCoro::Task<void> MailSession::_resolveBodyStructures(QList<MessagePtr> messages,
                                                      std::optional<Mailbox> mailbox)
{
    if (isPop())
        co_return;
    const auto keep = self();
    QList<MessagePtr> withUid;
    QList<MessagePtr> withoutUid;
    for (const MessagePtr &message : messages) {
        if (_hasHydratedMailBody(*message))
            continue;
        const std::optional<qint64> size = message->size();
        if (size && *size <= completeDownloadLimit)
            continue;
        (message->uid() ? withUid : withoutUid).append(message);
    }
    // Named: g++ 12 keeps a range-for over a braced list on the stack, not in the frame.
    const std::array<const QList<MessagePtr> *, 2> groups{&withUid, &withoutUid};
    for (const QList<MessagePtr> *group : groups) {
        if (group->isEmpty())
            continue;
        const mail::MessageSequence sequence = mail::MessageSequence::of(*group);
        auto structures = fetchSequenceOwned(&imap(), _bodyMailbox(mailbox), sequence,
                                             mail::FetchPreference::bodyStructure);
        const QList<MessagePtr> fetched =
            co_await withTimeout(std::move(structures), _environment.limits.bodyStructure);
        // Replies are matched by server identity, not by position; a message missing from the
        // reply is left unchanged.
        QHash<QString, MessagePtr> byIdentity;
        for (const MessagePtr &m : fetched)
            byIdentity.insert(_serverMessageIdentity(*m), m);
        for (const MessagePtr &message : *group) {
            const MessagePtr found = byIdentity.value(_serverMessageIdentity(*message));
            if (!found)
                continue;
            if (found->size())
                message->setSize(found->size());
            if (found->bodyStructure())
                message->setBodyStructure(found->bodyStructure());
            if (!message->envelope())
                message->setEnvelope(found->envelope());
            if (!message->flags())
                message->setFlags(found->flags());
        }
    }
}

// Decision order: an already hydrated message is returned as is. A known size from 0 to
// completeDownloadLimit is downloaded whole. On POP3 anything else is refused. On IMAP a larger or
// unknown size is rebuilt from the text parts the planner picks, or refused when it picks none.
QCoro::Task<MessagePtr> MailSession::_fetchBoundedContents(MessagePtr message,
                                                           std::optional<Mailbox> mailbox)
{
    if (_hasHydratedMailBody(*message))
        co_return message;
    const auto keep = self();
    const std::optional<qint64> size = message->size();
    // Example: a size of 0 fits; a missing, negative or above-limit size does not.
    const bool fits = size && *size >= 0 && *size <= completeDownloadLimit;
    if (isPop()) {
        if (!size)
            throw MailBodyDownloadRefused::popSizeUnknown();
        if (!fits)
            throw MailBodyDownloadRefused::popTooLarge();
        co_return co_await withTimeout(fetchPopContentsOwned(&pop(), message),
                                       _environment.limits.completeDownload);
    }
    const Mailbox where = _bodyMailbox(mailbox);
    if (fits)
        co_return co_await withTimeout(
            fetchContentsOwned(&imap(), where, message, completeDownloadLimit),
            _environment.limits.completeDownload);

    const std::optional<mail::BodyPart> &structure = message->bodyStructure();
    const QList<mail::BodyPart> parts = planBoundedTextBodyParts(structure ? &*structure : nullptr);
    if (parts.isEmpty())
        throw MailBodyDownloadRefused::noFittingTextPart();
    QList<std::pair<mail::BodyPart, QByteArray>> downloaded;
    // Parts download one after another, each under its own textPart limit, so three parts may take
    // up to three times that limit.
    for (const mail::BodyPart &part : parts) {
        QByteArray bytes = co_await withTimeout(
            fetchPartOwned(&imap(), where, message, part.section), _environment.limits.textPart);
        downloaded.append({part, std::move(bytes)});
    }
    // Any part's time-out or error has already propagated, so a partial message is built only when
    // every planned part arrived.
    co_return _buildRenderablePartial(*message, downloaded);
}

} // namespace tolvane
