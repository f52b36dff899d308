/*
 * Changes messages on the server: flag changes, moves, archive, junk and delete into special-use
 * folders, undo of those, appending a message and creating a mailbox. Each public method awaits
 * beginOperation() and keeps the guard alive until it returns, then does its work through the
 * *Locked helpers, which in this file are only called under that guard. Moves and deletions return
 * an UndoRecord only when the change can be reversed, and undo() compares UIDVALIDITY before it
 * acts on the stored UIDs. Flags are checked before the guard is taken, so an invalid flag throws
 * before any operation starts.
 */
#include "mail/client/mail_client.h"
#include "mail/imap/commands/append.h"
#include "mail/imap/commands/fetch.h"
#include "mail/imap/commands/move.h"
#include "mail/imap/commands/sequence_set.h"
#include "mail/imap/commands/store.h"
#include "mail/imap/errors.h"

namespace mail {

namespace {

// The one flag shared by the move fallback and by deletion; undo() removes it again.
const QByteArrayList deletedFlag{QByteArrayLiteral("\\Deleted")};

// Converts each flag to UTF-8 and throws ImapError at the first flag containing a space or control
// byte, a parenthesis, a double quote, an opening brace or a non-ASCII byte. For example,
// {"\\Seen", ""} yields one entry, while "my flag" throws.
QByteArrayList flagBytes(const QStringList &flags)
{
    QByteArrayList out;
    for (const QString &flag : flags) {
        const QByteArray bytes = flag.toUtf8();
        // A flag is an atom: anything that could break the command is refused here.
        for (char c : bytes)
            if (uchar(c) <= ' ' || c == '(' || c == ')' || c == '"' || c == '{' || uchar(c) >= 0x7f)
                throw ImapError(QStringLiteral("\"%1\" is not a valid flag.").arg(flag));
        // Empty flags are dropped silently, so a list of empty strings yields no flags and
        // storeFlags then sends nothing.
        if (!bytes.isEmpty())
            out.append(bytes);
    }
    return out;
}

// UndoRecord and MessageSequence hold qint64, while COPYUID reports 32-bit UIDs.
std::vector<qint64> widen(const std::vector<quint32> &uids)
{
    return std::vector<qint64>(uids.begin(), uids.end());
}

} // namespace

// Adds or removes the given flags on the messages in one STORE.
QCoro::Task<void> MailClient::storeFlags(const Mailbox &mailbox, const MessageSequence &sequence,
                                         const QStringList &flags, bool add)
{
    const QByteArrayList bytes = flagBytes(flags);
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    // The mailbox is selected even when there is nothing to store.
    if (sequence.isEmpty() || bytes.isEmpty())
        co_return;
    co_await imap::store(connection(), sequence.toSet(), sequence.isUidSequence(),
                         add ? imap::FlagChange::Add : imap::FlagChange::Remove, bytes);
}

// Returns the UIDs of a sequence. An explicit UID list is returned as it stands, with no server
// round trip. Anything else asks the server for the UID item. For "N:*", answers below N are
// dropped: with uidsFrom(50) and a highest UID of 40, the server returns UID 40 and the result is
// empty.
QCoro::Task<std::vector<qint64>> MailClient::uidsOfLocked(const MessageSequence &sequence)
{
    if (sequence.isUidSequence() && !sequence.openStart())
        co_return sequence.ids();
    std::vector<qint64> uids;
    const std::vector<imap::FetchData> data =
        co_await imap::fetch(connection(), sequence.toSet(), sequence.isUidSequence(), "(UID)");
    for (const imap::FetchData &d : data)
        if (d.uid && (!sequence.openStart() || qint64(*d.uid) >= *sequence.openStart()))
            uids.push_back(*d.uid);
    co_return uids;
}

// Moves with MOVE when the server has it. Otherwise it copies, marks the originals \Deleted and
// expunges only their UIDs. It returns an UndoRecord only when the server reported COPYUID and the
// originals are gone.
QCoro::Task<std::optional<UndoRecord>> MailClient::moveLocked(const Mailbox &source,
                                                              const MessageSequence &sequence,
                                                              const Mailbox &target)
{
    co_await ensureSelectedLocked(source);
    if (sequence.isEmpty())
        co_return std::nullopt;
    // The record's source is the mailbox as stored by the selection, not the caller's argument.
    const Mailbox from = *_selected;
    const QByteArray set = sequence.toSet();
    const QByteArray destination = target.encodedPath.toUtf8();
    std::optional<imap::CopyUid> copyUid;
    bool originalsRemoved = true;
    // MOVE removes the originals itself, so originalsRemoved stays true on this path.
    if (hasCapability("MOVE")) {
        copyUid = co_await imap::move(connection(), set, sequence.isUidSequence(), destination);
    } else {
        copyUid = co_await imap::copy(connection(), set, sequence.isUidSequence(), destination);
        co_await imap::store(connection(), set, sequence.isUidSequence(), imap::FlagChange::Add,
                             deletedFlag);
        // Only these messages may go: a bare EXPUNGE would also remove whatever else someone
        // marked \Deleted. Without UIDPLUS the originals stay marked.
        if (hasCapability("UIDPLUS")) {
            // A UID set can be expunged directly. Sequence numbers must first become UIDs, taken
            // from COPYUID's source list when present and otherwise fetched.
            if (sequence.isUidSequence()) {
                co_await imap::uidExpunge(connection(), set);
            } else {
                std::vector<qint64> uids;
                if (copyUid)
                    uids = widen(copyUid->sourceUids);
                else
                    uids = co_await uidsOfLocked(sequence);
                // When no UIDs are found, no expunge is sent and the originals stay marked.
                if (!uids.empty())
                    co_await imap::uidExpunge(connection(), MessageSequence::uids(uids).toSet());
            }
        } else {
            originalsRemoved = false;
        }
    }
    // Putting back copies whose originals are still there would duplicate them.
    if (!copyUid || !originalsRemoved)
        co_return std::nullopt;
    // Pairs each source UID with its new UID in the target. The target's UIDVALIDITY is stored so
    // undo() can tell whether those UIDs still mean the same messages.
    UndoRecord record;
    record.kind = UndoRecord::Kind::moved;
    record.source = from;
    record.target = target;
    record.sourceUids = widen(copyUid->sourceUids);
    record.targetUids = widen(copyUid->destinationUids);
    record.targetUidValidity = copyUid->uidValidity;
    co_return record;
}

// Public wrapper: takes the operation guard, then moves.
QCoro::Task<std::optional<UndoRecord>> MailClient::moveMessages(const Mailbox &source,
                                                                const MessageSequence &sequence,
                                                                const Mailbox &target)
{
    auto guard = co_await beginOperation();
    co_return co_await moveLocked(source, sequence, target);
}

// Lists the mailboxes at most once per client, then finds the target by its special-use flag. If
// no mailbox has that flag, it throws with `what` as the folder's name.
QCoro::Task<std::optional<UndoRecord>>
MailClient::moveToFlaggedLocked(const Mailbox &source, const MessageSequence &sequence,
                                MailboxFlag flag, const char *what)
{
    if (!_listed)
        co_await listLocked();
    const std::optional<Mailbox> target = mailboxWithFlag(flag);
    if (!target)
        throw ImapError(QStringLiteral("The server has no %1 folder.").arg(QLatin1String(what)));
    co_return co_await moveLocked(source, sequence, *target);
}

QCoro::Task<std::optional<UndoRecord>> MailClient::archiveMessages(const Mailbox &source,
                                                                   const MessageSequence &sequence)
{
    auto guard = co_await beginOperation();
    co_return co_await moveToFlaggedLocked(source, sequence, MailboxFlag::archive, "Archive");
}

QCoro::Task<std::optional<UndoRecord>> MailClient::junkMessages(const Mailbox &source,
                                                                const MessageSequence &sequence)
{
    auto guard = co_await beginOperation();
    co_return co_await moveToFlaggedLocked(source, sequence, MailboxFlag::junk, "Junk");
}

// Moves to the Trash folder when one exists and is not the source. Otherwise, for example when
// deleting inside Trash itself, it only marks the messages \Deleted and sends no expunge.
QCoro::Task<std::optional<UndoRecord>> MailClient::deleteMessages(const Mailbox &source,
                                                                  const MessageSequence &sequence)
{
    auto guard = co_await beginOperation();
    if (!_listed)
        co_await listLocked();
    const std::optional<Mailbox> trash = mailboxWithFlag(MailboxFlag::trash);
    if (trash && trash->encodedPath != source.encodedPath)
        co_return co_await moveLocked(source, sequence, *trash);
    co_await ensureSelectedLocked(source);
    if (sequence.isEmpty())
        co_return std::nullopt;
    co_await imap::store(connection(), sequence.toSet(), sequence.isUidSequence(),
                         imap::FlagChange::Add, deletedFlag);
    if (!sequence.isUidSequence() || sequence.openStart())
        co_return std::nullopt; // sequence numbers shift: nothing reliable to put back
    UndoRecord record;
    record.kind = UndoRecord::Kind::markedDeleted;
    record.source = *_selected;
    record.sourceUids = sequence.ids();
    // A server that gave no UIDVALIDITY is stored as 0, and undo() reads it the same way, so the
    // two values still compare equal.
    record.sourceUidValidity = _selected->uidValidity.value_or(0);
    co_return record;
}

// A markedDeleted record clears \Deleted by UID in the source. A moved record moves the target
// UIDs back to the source. Either way, it throws when the folder's UIDVALIDITY differs from the
// recorded one.
QCoro::Task<void> MailClient::undo(const UndoRecord &record)
{
    auto guard = co_await beginOperation();
    if (record.kind == UndoRecord::Kind::markedDeleted) {
        co_await ensureSelectedLocked(record.source);
        if (_selected->uidValidity.value_or(0) != record.sourceUidValidity)
            throw ImapError(
                QStringLiteral(
                    "The messages cannot be restored: the folder %1 changed on the server.")
                    .arg(record.source.path));
        co_await imap::store(connection(), MessageSequence::uids(record.sourceUids).toSet(), true,
                             imap::FlagChange::Remove, deletedFlag);
        co_return;
    }
    co_await selectLocked(record.target);
    if (_selected->uidValidity.value_or(0) != record.targetUidValidity)
        throw ImapError(
            QStringLiteral(
                "The messages cannot be moved back: the folder %1 changed on the server.")
                .arg(record.target.path));
    // The move back may itself use the COPY fallback; the undo record it returns is discarded.
    co_await moveLocked(record.target, MessageSequence::uids(record.targetUids), record.source);
}

// Appends without selecting the mailbox. Returns the new message's UID only when the server
// answered with APPENDUID.
QCoro::Task<std::optional<qint64>> MailClient::appendMessage(const Mailbox &mailbox,
                                                             const QByteArray &message,
                                                             const QStringList &flags)
{
    const QByteArrayList bytes = flagBytes(flags);
    auto guard = co_await beginOperation();
    const std::optional<imap::AppendUid> uid =
        co_await imap::append(connection(), mailbox.encodedPath.toUtf8(), bytes, message);
    if (!uid)
        co_return std::nullopt;
    co_return qint64(uid->uid);
}

// Splits the path with the delimiter of the first known mailbox that has one, or with none if no
// known mailbox has one.
QCoro::Task<Mailbox> MailClient::createMailbox(const QString &path)
{
    auto guard = co_await beginOperation();
    std::optional<QChar> delimiter;
    for (const Mailbox &m : _mailboxes)
        if (m.delimiter) {
            delimiter = m.delimiter;
            break;
        }
    const Mailbox created = Mailbox::fromPath(path, delimiter);
    co_await imap::create(connection(), created.encodedPath.toUtf8());
    // If the new mailbox's encoded path is already known, the existing entry is returned instead
    // of a second one being added.
    for (const Mailbox &m : _mailboxes)
        if (m.encodedPath == created.encodedPath)
            co_return m;
    _mailboxes.append(created);
    co_return created;
}

} // namespace mail
