/*
 * Serves a whole mail account from memory: four message pools (inbox, sent, archive, trash) hold
 * shared message objects. Every read hands out those same objects, while moves shift them between
 * pools and return undo closures. Messages are built as MIME bytes by a message builder and parsed
 * back, each taking the next UID from a counter that starts at 1000. Sending files the message in
 * the Sent pool and arms a single-shot timer. If the session still lives and newMessages is open,
 * that timer appends a scripted reply to the inbox and emits it. Waits hold the session strongly
 * and timers and undos hold it weakly, so no pending step touches a destroyed session.
 */
#include "app/services/demo/demo_mail_session.h"

#include "base/log.h"
#include "mail/mime/message_builder.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <algorithm>

namespace tolvane {

// Builds the record the demo session uses by default; kind demo makes isPop answer false. The
// ports and SSL settings are filled in, though this session opens no connection with them.
AccountConfig demoAccountConfig()
{
    AccountConfig account;
    account.id = QStringLiteral("demo");
    account.displayName = QStringLiteral("Demo");
    account.email = demoAccountAddress;
    account.kind = AccountKind::demo;
    account.incomingPort = 993;
    account.incomingSecurity = Security::ssl;
    account.outgoingPort = 465;
    account.outgoingSecurity = Security::ssl;
    account.notificationsEnabled = true;
    return account;
}

void DemoMailSession::TimerDeleter::operator()(QTimer *timer) const
{
    // A timer may be released from inside its own timeout (the last owner let go there).
    timer->stop();
    timer->deleteLater();
}

// The mailbox values are built in the initializer list so _seed can set their counts; _nextUid and
// the pools already have their starting state from the member initializers.
DemoMailSession::DemoMailSession(AccountConfig account, DemoMailSessionTiming timing, Clock clock)
    : _account(std::move(account)), _timing(timing), _clock(std::move(clock)),
      _inboxBox(_box(QStringLiteral("Inbox"), mail::MailboxFlag::inbox)),
      _sentBox(_box(QStringLiteral("Sent"), mail::MailboxFlag::sent)),
      _archiveBox(_box(QStringLiteral("Archive"), mail::MailboxFlag::archive)),
      _trashBox(_box(QStringLiteral("Trash"), mail::MailboxFlag::trash))
{
    // Seeding here puts the first messages, UIDs 1000 upward, in place before any fetch can run.
    _seed();
}

DemoMailSession::~DemoMailSession() = default;

const std::array<QString, 4> &DemoMailSession::replyTexts()
{
    // A function-local static, built on the first call and shared by every session, so all
    // sessions cycle through the same four texts.
    static const std::array<QString, 4> texts{
        QStringLiteral("Ha! Love it. Let's lock it in 🎿"),
        QStringLiteral("Perfect, thanks for the quick reply!"),
        QStringLiteral("Sounds good — talk soon."),
        QStringLiteral("Got it. I owe you one."),
    };
    return texts;
}

mail::Mailbox DemoMailSession::_box(const QString &name, mail::MailboxFlag flag)
{
    mail::Mailbox box;
    // path and encodedPath hold the same plain name, so _poolId and _ownBox can match by either;
    // both counts stay zero until _seed or _countInboxUnseen fills them.
    box.path = name;
    box.encodedPath = name;
    box.delimiter = QChar(u'/');
    box.flags = flag;
    box.messageCount = 0;
    box.unseenCount = 0;
    return box;
}

DemoMailSession::PoolId DemoMailSession::_poolId(const mail::Mailbox &mailbox) const
{
    // Maps by the mailbox's name, not its flags: any name other than Sent, Archive or Trash,
    // including one the session never listed, reads and writes the inbox pool.
    const QString name = mailbox.name();
    if (name == u"Sent")
        return PoolId::sent;
    if (name == u"Archive")
        return PoolId::archive;
    if (name == u"Trash")
        return PoolId::trash;
    return PoolId::inbox;
}

// Mailboxes are values here: counts go to the session's own mailbox of that name, if any.
mail::Mailbox *DemoMailSession::_ownBox(const mail::Mailbox &mailbox)
{
    // Matches on path, so a caller's copy with the same path finds the session's own record; a
    // foreign path gives null and the caller leaves the counts alone.
    for (mail::Mailbox *box : {&_inboxBox, &_sentBox, &_archiveBox, &_trashBox})
        if (box->path == mailbox.path)
            return box;
    return nullptr;
}

mail::Address DemoMailSession::_you() const
{
    return mail::Address(_account.email, QStringLiteral("You"));
}

void DemoMailSession::_countInboxUnseen()
{
    // Recounts from the pool each time instead of tracking changes, so flags that callers set on
    // the shared message objects are picked up.
    const auto &inbox = _pool(PoolId::inbox);
    _inboxBox.unseenCount = qint64(
        std::count_if(inbox.cbegin(), inbox.cend(), [](const auto &m) { return !m->isSeen(); }));
}

mail::MessagePtr DemoMailSession::_message(Instant date, mail::Address from, const QString &subject,
                                           const QString &text, DemoMessageOptions options)
{
    // The message is built as MIME bytes and parsed back, so demo messages go through the same
    // parser as any other mail.
    mail::MessageBuilder builder;
    builder.setFrom({from})
        .setTo(options.to.value_or(mail::AddressList{_you()}))
        .setSubject(subject)
        .setDate(date)
        .setPlainText(text);
    if (options.html)
        builder.setHtmlText(*options.html);
    // Kept outside the branch because its size is needed again after the bytes are built.
    QByteArray attachment;
    if (!options.attachmentFileName.isEmpty()) {
        attachment = QByteArray::fromBase64(options.attachmentBase64);
        mail::MessageBuilder::AttachmentFile file;
        file.fileName = options.attachmentFileName;
        file.bytes = attachment;
        builder.addAttachment(file);
    }

    const qint64 uid = _takeUid();
    builder.setMessageId(
        options.messageId.value_or(QStringLiteral("<demo-%1@%2>").arg(_nextUid).arg(demoDomain)));
    if (options.inReplyTo)
        builder.addHeader(QStringLiteral("In-Reply-To"), *options.inReplyTo);
    // An empty References string adds no header, while an In-Reply-To value is added as given,
    // even when empty.
    if (options.references && !options.references->isEmpty())
        builder.addHeader(QStringLiteral("References"), *options.references);

    QByteArray bytes = builder.toBytes();
    if (!options.attachmentFileName.isEmpty()) {
        // The builder names the file only; the reader's attachment list also shows the size.
        const QByteArray disposition = "\r\nContent-Disposition: attachment;";
        // at is the CRLF that starts the header; searching from at + 2 skips it and finds the end
        // of that header line. Example: a 3000-byte attachment gets "; size=3000" inserted just
        // before that line break. If the header is absent, the bytes stay as built.
        const qsizetype at = bytes.indexOf(disposition);
        const qsizetype end = at < 0 ? -1 : bytes.indexOf("\r\n", at + 2);
        if (end > 0)
            bytes.insert(end, "; size=" + QByteArray::number(attachment.size()));
    }
    // Parsed from the final bytes, so the inserted size parameter is part of the message.
    mail::MessagePtr message = mail::Message::parse(bytes);
    message->setUid(uid);
    // The UID doubles as the sequence number; the size is the byte count after the size insertion.
    message->setSequenceNumber(uid);
    message->setSize(bytes.size());
    // Flags are cleared first so the options alone decide Seen and Flagged; their defaults give a
    // seen, unflagged message.
    message->setFlags(QStringList{});
    if (options.seen)
        message->setFlag(QStringLiteral("\\Seen"), true);
    if (options.flagged)
        message->setFlag(QStringLiteral("\\Flagged"), true);
    return message;
}

// --- connection ---------------------------------------------------------------------------

QCoro::Task<void> DemoMailSession::connect()
{
    // The strong reference keeps the session alive across the wait even if every caller lets go
    // meanwhile, which is why the session must be owned by a shared_ptr.
    const auto self = shared_from_this();
    co_await QCoro::sleepFor(_timing.connectLatency);
    // A dispose during the wait leaves the session disconnected.
    if (!_disposed)
        _isConnected = true;
}

QCoro::Task<void> DemoMailSession::disconnect()
{
    _isConnected = false;
    co_return;
}

void DemoMailSession::dispose()
{
    // Timers are stopped but not freed, and both streams are closed; a reply callback that still
    // runs then finds newMessages closed and delivers nothing.
    _disposed = true;
    for (const auto &timer : _replyTimers)
        timer->stop();
    _newMessages.close();
    _restored.close();
    _isConnected = false;
}

std::optional<MailboxSyncState> DemoMailSession::syncStateFor(const QString &) const
{
    return std::nullopt;
}

// --- reading ------------------------------------------------------------------------------

QCoro::Task<QList<mail::Mailbox>> DemoMailSession::listMailboxes()
{
    co_return QList<mail::Mailbox>{_inboxBox, _sentBox, _archiveBox, _trashBox};
}

QCoro::Task<QList<mail::MessagePtr>> DemoMailSession::fetchMessages(mail::Mailbox mailbox,
                                                                    FetchMessagesOptions options)
{
    // Refreshes the inbox's unseen count on every fetch, whichever mailbox is asked for.
    _countInboxUnseen();
    // A whole pool fits on one page: any page number of 1 or less gets the whole pool, and any
    // later page is empty.
    if (options.page > 1)
        co_return QList<mail::MessagePtr>{};
    // A new list, but of the same shared message objects the pool holds.
    co_return QList<mail::MessagePtr>(_pool(_poolId(mailbox)));
}

QCoro::Task<QList<mail::MessagePtr>> DemoMailSession::fetchNewMessages(mail::Mailbox mailbox,
                                                                       qint64 sinceUid, bool)
{
    QList<mail::MessagePtr> newer;
    // A message without a UID counts as UID 0, so it is returned only for a negative sinceUid.
    // Example: sinceUid 1003 returns UIDs 1004 and up, in pool order.
    for (const auto &message : _pool(_poolId(mailbox)))
        if (message->uid().value_or(0) > sinceUid)
            newer.append(message);
    co_return newer;
}

QCoro::Task<mail::MessagePtr> DemoMailSession::fetchContents(mail::MessagePtr message,
                                                             std::optional<mail::Mailbox>)
{
    co_return message;
}

QCoro::Task<QList<mail::MessagePtr>>
DemoMailSession::fetchContentsBatch(std::optional<mail::Mailbox>, QList<mail::MessagePtr> messages)
{
    co_return messages;
}

QCoro::Task<std::shared_ptr<mail::SearchResult>>
DemoMailSession::searchMailbox(mail::Mailbox mailbox, QString query, mail::SearchQueryType type,
                               std::optional<QDate> since, int limit)
{
    // The result records the search but holds no messages; searchMailboxNextPage likewise returns
    // an empty list.
    auto result = std::make_shared<mail::SearchResult>();
    result->search = mail::MailSearch{.query = query,
                                      .type = type,
                                      .since = since,
                                      .pageSize = limit,
                                      .fetchPreference = mail::FetchPreference::envelope};
    result->mailbox = mailbox;
    co_return result;
}

QCoro::Task<QList<mail::MessagePtr>>
DemoMailSession::searchMailboxNextPage(mail::Mailbox, std::shared_ptr<mail::SearchResult>)
{
    co_return QList<mail::MessagePtr>{};
}

QCoro::Task<std::optional<mail::Mailbox>> DemoMailSession::resolveSentMailbox(bool)
{
    co_return _sentBox;
}

// --- changes ------------------------------------------------------------------------------

QCoro::Task<void> DemoMailSession::markSeen(mail::MessagePtr message, mail::Mailbox, bool seen)
{
    // Null messages are ignored; the flag changes on the shared object, so the pools see it at
    // once, and no unseen count is updated here.
    if (message)
        message->setFlag(QStringLiteral("\\Seen"), seen);
    co_return;
}

QCoro::Task<void> DemoMailSession::markFlagged(mail::MessagePtr message, bool flagged,
                                               mail::Mailbox)
{
    if (message)
        message->setFlag(QStringLiteral("\\Flagged"), flagged);
    co_return;
}

// Takes each message out of the first pool that holds it, appends it to the target and records its
// origin for the undo. A message found in no pool is still added to the target but gets no undo
// entry; one moved into the pool it is already in goes to that pool's end.
UndoAction DemoMailSession::_moveOut(const QList<mail::MessagePtr> &messages, PoolId target)
{
    struct Moved
    {
        mail::MessagePtr message;
        PoolId origin;
    };
    std::vector<Moved> moved;
    for (const auto &message : messages) {
        for (PoolId id : {PoolId::inbox, PoolId::sent, PoolId::archive, PoolId::trash}) {
            if (_pool(id).removeOne(message)) {
                moved.push_back({message, id});
                break;
            }
        }
        _pool(target).append(message);
    }

    // The undo holds only a weak pointer, so running it after the session is gone does nothing.
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    return [weak, moved = std::move(moved), target]() -> QCoro::Task<void> {
        const auto alive = std::static_pointer_cast<DemoMailSession>(weak.lock());
        if (!alive)
            co_return;
        // Only what is still where the move put it goes back: a second undo, or one after the
        // message was moved on, must not leave it in two mailboxes at once.
        for (const auto &entry : moved)
            if (alive->_pool(target).removeOne(entry.message))
                alive->_pool(entry.origin).append(entry.message);
    };
}

QCoro::Task<UndoAction> DemoMailSession::move(QList<mail::MessagePtr> messages,
                                              mail::Mailbox target, mail::Mailbox)
{
    co_return _moveOut(messages, _poolId(target));
}

QCoro::Task<UndoAction> DemoMailSession::archive(QList<mail::MessagePtr> messages, mail::Mailbox)
{
    co_return _moveOut(messages, PoolId::archive);
}

QCoro::Task<UndoAction> DemoMailSession::junk(QList<mail::MessagePtr> messages,
                                              mail::Mailbox source)
{
    co_return co_await deleteMessages(std::move(messages), std::move(source));
}

QCoro::Task<UndoAction> DemoMailSession::deleteMessages(QList<mail::MessagePtr> messages,
                                                        mail::Mailbox)
{
    co_return _moveOut(messages, PoolId::trash);
}

QCoro::Task<MailboxReadReceipt> DemoMailSession::markMailboxRead(mail::Mailbox mailbox,
                                                                 std::optional<qint64> uidValidity,
                                                                 std::optional<qint64> throughUid)
{
    auto &pool = _pool(_poolId(mailbox));
    // Without throughUid, it becomes the highest UID in the pool: UIDs 1000, 1002 and 1005 give
    // 1005. A pool with no UIDs leaves it none, and every message is then marked.
    if (!throughUid) {
        for (const auto &message : pool)
            if (const auto uid = message->uid())
                throughUid = std::max(throughUid.value_or(*uid), *uid);
    }
    for (const auto &message : pool) {
        const auto uid = message->uid();
        // Messages without a UID are always marked; with throughUid 1002, the message with UID
        // 1005 stays unseen.
        if (!throughUid || !uid || *uid <= *throughUid)
            message->setFlag(QStringLiteral("\\Seen"), true);
    }
    // The count is zeroed even when throughUid left some messages unseen; for a mailbox the
    // session does not own, no count changes.
    if (mail::Mailbox *own = _ownBox(mailbox))
        own->unseenCount = 0;
    // localOnly is set because there is no server to tell.
    co_return MailboxReadReceipt{
        .throughUid = throughUid, .uidValidity = uidValidity, .localOnly = true};
}

// --- sending ------------------------------------------------------------------------------

QCoro::Task<void> DemoMailSession::send(mail::MessagePtr message, mail::Address)
{
    // As in connect, this keeps the session alive across the latency wait.
    const auto self = shared_from_this();
    co_await QCoro::sleepFor(_timing.connectLatency);
    // The message is filed as given: it gets a UID from the shared counter, is marked seen and is
    // appended to Sent.
    const qint64 uid = _takeUid();
    message->setUid(uid);
    message->setSequenceNumber(uid);
    message->setFlag(QStringLiteral("\\Seen"), true);
    _pool(PoolId::sent).append(message);
    _scheduleAutoReply(message);
}

void DemoMailSession::_scheduleAutoReply(const mail::MessagePtr &sent)
{
    const mail::AddressList to = sent->to();
    // No reply without a recipient. Only the first To address counts; when it is the account's own
    // address, compared case-insensitively, nothing is scheduled.
    if (to.isEmpty())
        return;
    const mail::Address first = to.first();
    if (first.email.toLower() == _account.email.toLower())
        return;

    // Held in _replyTimers and not removed from it here, so each reply timer lives until the
    // session is destroyed.
    std::unique_ptr<QTimer, TimerDeleter> timer(new QTimer);
    timer->setSingleShot(true);
    timer->setInterval(_timing.autoReplyDelay);
    // The callback holds only a weak pointer, so a timer that fires after the session is gone does
    // nothing; it captures the recipient and the sent message by value.
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    QObject::connect(timer.get(), &QTimer::timeout, [weak, first, sent] {
        const auto alive = std::static_pointer_cast<DemoMailSession>(weak.lock());
        if (!alive)
            return;
        // Nothing may escape into the event loop.
        try {
            alive->_deliverAutoReply(first, sent);
        } catch (...) {
            logFailure(QStringLiteral("demo reply"), describeException(std::current_exception()));
        }
    });
    timer->start();
    _replyTimers.push_back(std::move(timer));
}

void DemoMailSession::_deliverAutoReply(const mail::Address &from, const mail::MessagePtr &sent)
{
    // newMessages is closed by dispose; the reply is then dropped.
    if (_newMessages.isClosed())
        return;
    // A subject that already starts with "re:" in any case is kept; otherwise "Re: " is prefixed,
    // so "Lunch" becomes "Re: Lunch" and a missing subject becomes "Re: ".
    QString subject = sent->subject().value_or(QString());
    if (!subject.startsWith(u"re:", Qt::CaseInsensitive))
        subject = QStringLiteral("Re: ") + subject;
    // The counter picks the texts in turn: the fifth reply wraps back to the first.
    const QString text = replyTexts()[std::size_t(_replyCounter % 4)];
    ++_replyCounter;
    const std::optional<QString> sentId = sent->header(u"message-id");
    // Chains the sent message's References and its Message-ID: "<a>" and "<b>" give "<a> <b>".
    // With neither, the trimmed result is empty and _message adds no References header.
    const QString references =
        (sent->header(u"references").value_or(QString()) + u' ' + sentId.value_or(QString()))
            .trimmed();

    DemoMessageOptions options;
    options.seen = false;
    options.inReplyTo = sentId;
    options.references = references;
    // Dated from the clock at delivery and sent from the original recipient; it goes into the
    // inbox before it is announced, so a listener that fetches finds it.
    auto reply = _message(_clock(), from, subject, text, options);
    _pool(PoolId::inbox).append(reply);
    _newMessages.add(reply);
}

} // namespace tolvane
