/*
 * Watches the Inbox for new mail, using IDLE when the server offers it and otherwise NOOP polling,
 * and emits messageLoaded for each message fetched from the last UID mark upward. startWatching
 * runs a first Inbox check under the operation lock and then spawns watchLoop tagged with a fresh
 * generation. stopWatching bumps the generation, stops IDLE and wakes any pending sleep, so the
 * loop finds itself no longer current and returns. Each loop turn takes the operation lock, runs
 * checkInboxLocked and then idles or sleeps. _watchSleep points at the pending sleep's completion
 * so that it can be cut short.
 */
#include "mail/client/mail_client.h"
#include "mail/imap/commands/session.h"
#include "mail/imap/errors.h"

#include <QTimer>

namespace mail {

QCoro::Task<void> MailClient::startWatching()
{
    // A second call while already watching does nothing.
    if (_watching)
        co_return;
    // The QPointer tells whether the client was destroyed during the awaits below.
    QPointer<MailClient> self(this);
    {
        // The guard's scope ends before the loop is spawned, so the loop's own beginOperation can
        // take the lock.
        auto guard = co_await beginOperation();
        co_await checkInboxLocked();
    }
    // Checked again after the awaits: the client may be gone, or another startWatching call may
    // have set the flag first.
    if (!self || _watching)
        co_return;
    _watching = true;
    // An older loop still suspended sees the generation mismatch in its current() check and
    // returns.
    const quint64 generation = ++_watchGeneration;
    tolvane::spawn(watchLoop(generation), QStringLiteral("watching %1").arg(_settings.label));
}

void MailClient::stopWatching()
{
    // Clearing the flag and bumping the generation each make current() false for the running loop.
    _watching = false;
    ++_watchGeneration;
    if (_connection)
        _connection->stopIdle();
    if (_watchSleep)
        _watchSleep->complete();
}

// Selects the Inbox when another mailbox is selected and reports mail that arrived since the
// last look. The first look (and a new UIDVALIDITY) only takes the Inbox's state as it is.
QCoro::Task<void> MailClient::checkInboxLocked()
{
    // The mailbox list is read once before inboxMailbox is asked.
    if (!_listed)
        co_await listLocked();
    const Mailbox inbox = inboxMailbox();
    bool selectedNow = false;
    // Mailboxes are compared by encodedPath, and SELECT is issued only when the Inbox is not
    // already selected.
    if (!_selected || _selected->encodedPath != inbox.encodedPath) {
        co_await selectLocked(inbox);
        selectedNow = true;
    }
    const Mailbox state = *_selected;
    // Sets a baseline without reporting anything on the first look, on a changed UIDVALIDITY (old
    // UIDs no longer apply), or when no UIDNEXT was recorded. A missing UIDNEXT becomes 1, so the
    // next change fetches from UID 1.
    if (!_watchUidValidity || _watchUidValidity != state.uidValidity || !_watchUidNext) {
        _watchUidValidity = state.uidValidity;
        _watchUidNext = state.uidNext.value_or(1);
        _watchCount = state.messageCount.value_or(0);
        co_return;
    }
    // Any change in the count triggers a fetch, including a drop. The UIDNEXT comparison is only
    // used right after this call's own SELECT.
    const bool grew = state.messageCount.value_or(0) != _watchCount;
    const bool advanced = selectedNow && state.uidNext && *state.uidNext > *_watchUidNext;
    _watchCount = state.messageCount.value_or(0);
    if (!grew && !advanced)
        co_return;
    const qint64 from = *_watchUidNext;
    QList<MessagePtr> messages = co_await fetchLocked(MessageSequence::uidsFrom(from).toSet(), true,
                                                      FetchPreference::fullWhenWithinSize, from);
    QPointer<MailClient> self(this);
    // Moves the mark past the highest UID fetched and never backwards, since "n:*" can return the
    // last message even below n. For example, a mark of 41 and fetched UIDs 41 and 43 give 44.
    for (const MessagePtr &message : messages)
        if (message->uid() && *message->uid() + 1 > *_watchUidNext)
            _watchUidNext = *message->uid() + 1;
    // The mark is updated before emitting, and a slot may destroy the client, so the loop stops as
    // soon as self is null.
    for (const MessagePtr &message : messages) {
        Q_EMIT messageLoaded(message, inbox);
        if (!self)
            co_return;
    }
}

QCoro::Task<void> MailClient::sleepWatch(std::chrono::milliseconds duration)
{
    // A zero or negative duration returns at once.
    if (duration.count() <= 0)
        co_return;
    QPointer<MailClient> self(this);
    const tolvane::Completion<void> wake;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&wake] { wake.complete(); });
    timer.start(duration);
    // Published so that stopWatching can complete the sleep early. Both the completion and the
    // timer live in this frame.
    _watchSleep = &wake;
    co_await wake.takeResult();
    // Cleared only if no newer sleep replaced it and the client still exists.
    if (self && _watchSleep == &wake)
        _watchSleep = nullptr;
}

QCoro::Task<void> MailClient::watchLoop(quint64 watchGeneration)
{
    QPointer<MailClient> self(this);
    // Covers three cases: the client destroyed, watching stopped, or a newer loop started.
    auto current = [&] { return self && _watching && watchGeneration == _watchGeneration; };
    while (current()) {
        bool failed = false;
        if (!isConnected())
            co_return; // the reconnection starts a new loop
        try {
            if (hasCapability("IDLE")) {
                imap::IdleEnd end;
                {
                    auto guard = co_await beginOperation();
                    // Each await can outlast a stop or restart, so current() is checked again
                    // after it.
                    if (!current())
                        co_return;
                    co_await checkInboxLocked();
                    if (!current())
                        co_return;
                    // Another operation is already queued, so the loop skips idling. Leaving the
                    // guard's scope hands the lock to that waiter, and the next turn queues behind
                    // it.
                    if (_operationLock.hasWaiters())
                        continue;
                    end = co_await connection().idle(_settings.idleRenewal);
                }
                // By this point the guard has been released, so other operations can run during
                // the resume delay.
                if ((end == imap::IdleEnd::Preempted || end == imap::IdleEnd::Stopped) && current())
                    co_await sleepWatch(_settings.watchResumeDelay);
            } else {
                // The polling path sleeps first, then sends NOOP so the server reports changes
                // before the Inbox check.
                co_await sleepWatch(_settings.pollInterval);
                if (!current())
                    co_return;
                auto guard = co_await beginOperation();
                if (!current())
                    co_return;
                co_await imap::noop(connection());
                co_await checkInboxLocked();
            }
        } catch (const ImapConnectionError &) {
            co_return; // connectionLost has been reported; the reconnection resumes the watch
        } catch (...) {
            // Any other failure is logged and the loop keeps going, unless the client is gone.
            if (!self)
                co_return;
            tolvane::logFailure(QStringLiteral("watching %1").arg(_settings.label),
                                tolvane::describeException(std::current_exception()));
            failed = true;
        }
        if (failed) // keep watching, but not in a tight loop
            co_await sleepWatch(_settings.pollInterval);
    }
}

} // namespace mail
