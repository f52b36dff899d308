#include "tests/app/services/session/fake_mail_session.h"

#include "app/services/session/body_download.h"
#include "app/services/session/mail_session.h"
#include "base/log.h"
#include "mail/mime/mime_content.h"

#include <QTimer>

#include <algorithm>
#include <array>

namespace tolvane::testing {

using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

namespace {

// Messages up to 262,144 bytes come back complete under fullWhenWithinSize. A 262,145-byte message
// comes back as metadata plus References only.
constexpr qint64 listDownloadLimit = 262'144;

Mailbox standard(const QString &path, mail::MailboxFlags flags)
{
    return Mailbox::fromPath(path, QChar('/'), flags);
}

// Copies the header fields into an Envelope, so even a header-only materialised message carries
// sender, recipients, subject and date.
mail::Envelope envelopeOf(const mail::Message &m)
{
    mail::Envelope e;
    e.messageId = m.messageId();
    e.from = m.from();
    e.sender = m.sender();
    e.replyTo = m.replyTo();
    e.to = m.to();
    e.cc = m.cc();
    e.bcc = m.bcc();
    e.subject = m.subject();
    e.date = m.date();
    e.inReplyTo = m.inReplyTo();
    return e;
}

} // namespace

// --- server ----------------------------------------------------------------------------------

FakeMailServer::FakeMailServer(QString password) : password(std::move(password))
{
    // Seeds six special-use folders in this order, so their uidValidity values are 1000 through
    // 1005.
    const std::pair<QString, mail::MailboxFlags> folders[] = {
        {QStringLiteral("INBOX"), MailboxFlag::inbox},
        {QStringLiteral("Drafts"), MailboxFlag::drafts},
        {QStringLiteral("Sent"), MailboxFlag::sent},
        {QStringLiteral("Trash"), MailboxFlag::trash},
        {QStringLiteral("Junk"), MailboxFlag::junk},
        {QStringLiteral("Archive"), MailboxFlag::archive}};
    for (const auto &[path, flags] : folders)
        createMailbox(path, flags);
}

// Duplicates are detected by encoded path; a repeat returns false and changes nothing. uidValidity
// is 1000 plus the folder count before the append, so the seventh folder gets 1006.
bool FakeMailServer::createMailbox(const QString &path, mail::MailboxFlags flags)
{
    if (folder(Mailbox::fromPath(path, QChar('/')).encodedPath))
        return false;
    Folder f;
    f.mailbox = standard(path, flags);
    f.uidValidity = 1000 + _folders.size();
    _folders.append(std::move(f));
    return true;
}

FakeMailServer::Folder *FakeMailServer::folder(const QString &encodedPath)
{
    for (Folder &f : _folders)
        if (f.mailbox.encodedPath == encodedPath)
            return &f;
    return nullptr;
}

const FakeMailServer::Folder *FakeMailServer::folder(const QString &encodedPath) const
{
    // The const lookup reuses the mutable one instead of duplicating the loop.
    return const_cast<FakeMailServer *>(this)->folder(encodedPath);
}

QList<Mailbox> FakeMailServer::mailboxes() const
{
    QList<Mailbox> out;
    for (const Folder &f : _folders)
        out.append(f.mailbox);
    return out;
}

// Delivering to an unknown path creates that folder without flags first. Each delivery takes the
// next uid and raises the modification sequence by one, so a folder whose uidNext is 4 stores the
// message as uid 4 and moves on to 5.
qint64 FakeMailServer::deliver(const QString &path, const QByteArray &raw, const QStringList &flags)
{
    const QString encoded = Mailbox::fromPath(path, QChar('/')).encodedPath;
    if (!folder(encoded))
        createMailbox(path);
    Folder *f = folder(encoded);
    const qint64 uid = f->uidNext++;
    f->highestModSequence += 1;
    f->messages.push_back(StoredMessage{uid, raw, flags});
    // Listeners are copied before the loop, so a callback that attaches or detaches cannot disturb
    // the iteration.
    const auto listeners = _listeners;
    for (const Listener &l : listeners)
        if (l.delivered)
            l.delivered(encoded, uid);
    return uid;
}

void FakeMailServer::setUidValidity(const QString &path, qint64 value)
{
    const QString encoded = Mailbox::fromPath(path, QChar('/')).encodedPath;
    if (Folder *f = folder(encoded))
        f->uidValidity = value;
    // Listeners are told even when no folder has that path, so sessions react to the event either
    // way.
    const auto listeners = _listeners;
    for (const Listener &l : listeners)
        if (l.validityChanged)
            l.validityChanged(encoded);
}

// Simulates the server dropping every attached connection; each session then goes through its
// delayed restore.
void FakeMailServer::kick()
{
    const auto listeners = _listeners;
    for (const Listener &l : listeners)
        if (l.dropped)
            l.dropped();
}

// Counts every logged command that starts with FETCH, including the BODY.PEEK body fetches.
int FakeMailServer::fetchCount() const
{
    return int(std::count_if(commands.begin(), commands.end(),
                             [](const QString &c) { return c.startsWith(u"FETCH"); }));
}

// A second pause keeps the existing gate, so one resume releases everything that queued behind it.
void FakeMailServer::pause()
{
    if (!_gate)
        _gate = Completion<void>();
}

void FakeMailServer::resume()
{
    // The gate is cleared before completion, so work woken by it, and work queued later, finds no
    // gate. A resume without a pause does nothing.
    if (auto gate = std::exchange(_gate, std::nullopt))
        gate->complete();
}

QCoro::Task<void> FakeMailServer::gate() const
{
    // When the server is not paused, an already-finished task is returned, so queued work goes
    // straight on.
    if (!_gate)
        return []() -> QCoro::Task<void> { co_return; }();
    return _gate->result();
}

int FakeMailServer::attach(Listener listener)
{
    const int id = _nextListener++;
    _listeners.insert(id, std::move(listener));
    return id;
}

void FakeMailServer::detach(int id)
{
    _listeners.remove(id);
}

// --- session ---------------------------------------------------------------------------------

FakeMailSession::FakeMailSession(AccountConfig account, std::shared_ptr<FakeMailServer> server)
    : _account(std::move(account)), _server(std::move(server))
{}

// A session still attached when destroyed removes its listener, so the server never calls into a
// dead session.
FakeMailSession::~FakeMailSession()
{
    if (_listener)
        _server->detach(_listener);
}

std::shared_ptr<FakeMailSession> FakeMailSession::self()
{
    // Requires the session to be owned by a shared_ptr; the queued lambdas hold this pointer to
    // keep the session alive until they run.
    return std::static_pointer_cast<FakeMailSession>(shared_from_this());
}

// Wraps the operation so it first waits on the server gate and then on any reconnect in progress.
// A priority operation goes to the head of the incoming queue instead of the tail.
template <typename T>
QCoro::Task<T> FakeMailSession::queued(std::function<QCoro::Task<T>()> op, bool priority)
{
    auto s = self();
    std::function<QCoro::Task<T>()> gated = [s, op]() -> QCoro::Task<T> {
        co_await s->_server->gate();
        // As the real client does, work waits for a dropped connection to come back.
        if (s->_reconnecting)
            co_await s->_reconnecting->result();
        co_return co_await op();
    };
    return priority ? _incoming.enqueueHead(std::move(gated)) : _incoming.enqueue(std::move(gated));
}

void FakeMailSession::requireConnected() const
{
    // Throws before a connect, after a disconnect and during a simulated drop.
    if (!_opened || !_isConnected)
        throw Error(QStringLiteral("Connection not open."));
    // Tests set failCommandsWith to make every guarded command fail with that text.
    if (_server->failCommandsWith)
        throw Error(*_server->failCommandsWith);
}

FakeMailServer::Folder &FakeMailSession::folderOf(const Mailbox &mailbox)
{
    FakeMailServer::Folder *f = _server->folder(mailbox.encodedPath);
    if (!f)
        throw Error(QStringLiteral("SELECT failed: [NONEXISTENT] Mailbox doesn't exist: ") +
                    mailbox.path);
    return *f;
}

FakeMailServer::Folder &FakeMailSession::select(const Mailbox &mailbox)
{
    requireConnected();
    _server->commands.append(QStringLiteral("SELECT ") + mailbox.encodedPath);
    // The selection is cleared before the lookup, so a failed SELECT leaves nothing selected.
    _selected.reset();
    FakeMailServer::Folder &f = folderOf(mailbox);
    _selected = mailbox.encodedPath;
    return f;
}

void FakeMailSession::capture(const Mailbox &mailbox)
{
    // Sync state is recorded only for the folder currently selected; any other folder is left
    // unchanged.
    if (!_selected || *_selected != mailbox.encodedPath)
        return;
    const FakeMailServer::Folder *f = _server->folder(mailbox.encodedPath);
    if (!f)
        return;
    _syncStates.insert(mailbox.encodedPath,
                       MailboxSyncState{f->uidValidity, f->highestModSequence});
}

std::optional<MailboxSyncState> FakeMailSession::syncStateFor(const QString &encodedPath) const
{
    const auto it = _syncStates.constFind(encodedPath);
    if (it == _syncStates.constEnd())
        return std::nullopt;
    return *it;
}

MessagePtr FakeMailSession::materialise(const FakeMailServer::Folder &folder, std::size_t index,
                                        mail::FetchPreference preference) const
{
    const FakeMailServer::StoredMessage &stored = folder.messages[index];
    const MessagePtr parsed = mail::Message::parse(stored.raw);
    const qint64 size = stored.raw.size();
    // Full always yields the parsed message, and fullWhenWithinSize does so only within
    // listDownloadLimit. Every other case yields an empty message that keeps just the References
    // header plus the metadata set below.
    const bool complete =
        preference == mail::FetchPreference::full ||
        (preference == mail::FetchPreference::fullWhenWithinSize && size <= listDownloadLimit);
    MessagePtr out = complete ? parsed : mail::Message::create();
    if (!complete)
        if (auto references = parsed->references())
            out->setHeader(QStringLiteral("References"), *references);
    out->setUid(stored.uid);
    // The sequence number is the one-based position in the folder, so index 0 is sequence 1.
    out->setSequenceNumber(qint64(index) + 1);
    out->setSize(size);
    out->setFlags(stored.flags);
    out->setInternalDate(stored.internalDate);
    out->setEnvelope(envelopeOf(*parsed));
    if (preference == mail::FetchPreference::bodyStructure && parsed->content())
        out->setBodyStructure(parsed->content()->structure());
    // The guid combines a 31-bit hash of path and uidValidity with the uid. For a hash of 7 and
    // uid 3 it is 700003, and it changes whenever the folder's uidValidity changes.
    out->setGuid(qint64(qHash(folder.mailbox.encodedPath + QString::number(folder.uidValidity)) &
                        0x7fffffff) *
                     100000 +
                 stored.uid);
    return out;
}

std::vector<std::size_t> FakeMailSession::locate(const FakeMailServer::Folder &folder,
                                                 const QList<MessagePtr> &messages) const
{
    std::vector<std::size_t> out;
    for (const MessagePtr &m : messages) {
        for (std::size_t i = 0; i < folder.messages.size(); ++i) {
            // The uid is used when known, otherwise the sequence number; a message with neither
            // matches nothing.
            const bool hit = m->uid()
                                 ? folder.messages[i].uid == *m->uid()
                                 : m->sequenceNumber() && qint64(i) + 1 == *m->sequenceNumber();
            if (hit) {
                out.push_back(i);
                break;
            }
        }
    }
    // Ascending and deduplicated, so naming the same message twice yields one index. Callers that
    // erase from the end rely on this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// --- connecting ------------------------------------------------------------------------------

QCoro::Task<void> FakeMailSession::connect()
{
    // A second connect while already open does nothing and does not check the password again.
    if (_opened)
        co_return;
    if (_account.password != _server->password)
        throw Error(QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    _opened = true;
    _isConnected = true;
    // POP accounts never watch, so deliveries do not raise new-message events for them.
    _watching = !isPop();
    // Callbacks hold only a weak pointer, so the server's listener does not keep the session
    // alive.
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    // A reconnect is marked pending at once, so queued work blocks behind it. On the next
    // event-loop turn the connection comes back, _restored is signalled, and the waiters are
    // released.
    auto restoreLater = [weak] {
        if (auto s = std::static_pointer_cast<FakeMailSession>(weak.lock()))
            if (!s->_reconnecting)
                s->_reconnecting = Completion<void>();
        QTimer::singleShot(0, [weak] {
            auto s = std::static_pointer_cast<FakeMailSession>(weak.lock());
            if (!s)
                return;
            auto waiting = std::exchange(s->_reconnecting, std::nullopt);
            // If the session was disconnected in the meantime it stays closed, but waiters are
            // still released so they can fail in requireConnected.
            if (s->_opened && !s->_isConnected) {
                s->_isConnected = true;
                s->_restored.add();
            }
            if (waiting)
                waiting->complete();
        });
    };
    FakeMailServer::Listener listener;
    listener.delivered = [weak](const QString &path, qint64 uid) {
        auto s = std::static_pointer_cast<FakeMailSession>(weak.lock());
        // Only INBOX deliveries reach a session that is watching and connected. Each one is pushed
        // to _newMessages in the same form fetchNewMessages returns.
        if (!s || !s->_watching || !s->_isConnected || path != QLatin1String("INBOX"))
            return;
        const FakeMailServer::Folder *inbox = s->_server->folder(path);
        for (std::size_t i = 0; i < inbox->messages.size(); ++i)
            if (inbox->messages[i].uid == uid)
                s->_newMessages.add(
                    s->materialise(*inbox, i, mail::FetchPreference::fullWhenWithinSize));
    };
    listener.dropped = [weak, restoreLater] {
        auto s = std::static_pointer_cast<FakeMailSession>(weak.lock());
        if (!s || !s->_opened)
            return;
        s->_isConnected = false;
        s->_selected.reset();
        restoreLater();
    };
    listener.validityChanged = [weak, restoreLater](const QString &path) {
        auto s = std::static_pointer_cast<FakeMailSession>(weak.lock());
        // Only a session with the changed folder selected is dropped; others keep their
        // connection.
        if (!s || !s->_opened || s->_selected != path)
            return;
        s->_isConnected = false;
        s->_selected.reset();
        restoreLater();
    };
    _listener = _server->attach(std::move(listener));
}

QCoro::Task<void> FakeMailSession::disconnect()
{
    if (!_opened)
        co_return;
    // Unlike dispose, this leaves the _newMessages and _restored streams open, so a later connect
    // can use them again.
    _opened = false;
    _isConnected = false;
    _watching = false;
    _selected.reset();
    if (_listener)
        _server->detach(std::exchange(_listener, 0));
}

void FakeMailSession::dispose()
{
    // Closing the streams ends any consumer still waiting on new messages or restores.
    _newMessages.close();
    _restored.close();
    _opened = false;
    _isConnected = false;
    _watching = false;
    if (_listener)
        _server->detach(std::exchange(_listener, 0));
}

// --- mailboxes and fetching --------------------------------------------------------------------

QCoro::Task<QList<Mailbox>> FakeMailSession::listMailboxes()
{
    // Not queued, so the listing runs even while the server is paused or a reconnect is pending.
    requireConnected();
    if (isPop())
        co_return QList<Mailbox>{_server->folder(QStringLiteral("INBOX"))->mailbox};
    co_return orderMailboxes(_server->mailboxes());
}

QCoro::Task<QList<MessagePtr>> FakeMailSession::fetchMessages(Mailbox mailbox,
                                                              FetchMessagesOptions options)
{
    auto s = self();
    return queued<QList<MessagePtr>>(
        [s, mailbox, options]() -> QCoro::Task<QList<MessagePtr>> {
            const int pageSize = 60;
            // An already selected folder is reused with no SELECT logged, but the connection is
            // still checked.
            FakeMailServer::Folder &f = s->_selected == mailbox.encodedPath
                                            ? (s->requireConnected(), s->folderOf(mailbox))
                                            : s->select(mailbox);
            s->_server->commands.append(QStringLiteral("FETCH ") + mailbox.encodedPath);
            QList<MessagePtr> out;
            const qint64 count = qint64(f.messages.size());
            // Pages count down from the newest message, 60 at a time. With 130 messages, page 1
            // gives sequences 130 to 71, page 2 gives 70 to 11, page 3 gives 10 to 1, and page 4
            // is empty.
            const qint64 high = count - qint64(options.page - 1) * pageSize;
            for (qint64 n = high; n >= 1 && n > high - pageSize; --n)
                out.append(s->materialise(f, std::size_t(n - 1), options.fetchPreference));
            s->capture(mailbox);
            co_return out;
        },
        options.priority);
}

QCoro::Task<QList<MessagePtr>> FakeMailSession::fetchNewMessages(Mailbox mailbox, qint64 sinceUid,
                                                                 bool priority)
{
    auto s = self();
    return queued<QList<MessagePtr>>(
        [s, mailbox, sinceUid]() -> QCoro::Task<QList<MessagePtr>> {
            FakeMailServer::Folder &f = s->select(mailbox);
            QList<MessagePtr> out;
            // With reportsUidNext, nothing newer exists when uidNext is at most sinceUid + 1. For
            // uidNext 5 and sinceUid 4 the call returns empty and logs no FETCH.
            if (s->_server->reportsUidNext && f.uidNext <= sinceUid + 1) {
                s->capture(mailbox);
                co_return out;
            }
            s->_server->commands.append(QStringLiteral("FETCH ") + mailbox.encodedPath +
                                        QStringLiteral(" %1:*").arg(sinceUid + 1));
            for (std::size_t i = 0; i < f.messages.size(); ++i)
                if (f.messages[i].uid > sinceUid)
                    out.append(s->materialise(f, i, mail::FetchPreference::fullWhenWithinSize));
            s->capture(mailbox);
            co_return out;
        },
        priority);
}

MessagePtr FakeMailSession::boundedContents(const MessagePtr &message, const Mailbox &mailbox)
{
    // A message that already has its body is returned as it is, with no command logged.
    if (_hasHydratedMailBody(*message))
        return message;
    // POP3 downloads only what the server reported a size for, as the real session does.
    if (isPop() && !message->size())
        throw MailBodyDownloadRefused::popSizeUnknown();
    FakeMailServer::Folder &f = folderOf(mailbox);
    const std::vector<std::size_t> found = locate(f, {message});
    if (found.empty())
        throw Error(QStringLiteral("The message is no longer on the server."));
    const FakeMailServer::StoredMessage &stored = f.messages[found.front()];
    const qint64 size = stored.raw.size();
    message->setSize(size);
    // At or below completeDownloadLimit the whole message is fetched and returned as a new object.
    // Above it, POP refuses and IMAP fetches only the planned text parts.
    if (size <= completeDownloadLimit) {
        _server->commands.append(QStringLiteral("FETCH ") + mailbox.encodedPath +
                                 QStringLiteral(" BODY.PEEK[]"));
        MessagePtr complete = materialise(f, found.front(), mail::FetchPreference::full);
        return complete;
    }
    if (isPop())
        throw MailBodyDownloadRefused::popTooLarge();
    const mail::MimeContentPtr content = mail::MimeContent::parse(stored.raw);
    message->setBodyStructure(content->structure());
    const QList<mail::BodyPart> parts = planBoundedTextBodyParts(&content->structure());
    if (parts.isEmpty())
        throw MailBodyDownloadRefused::noFittingTextPart();
    QList<std::pair<mail::BodyPart, QByteArray>> downloaded;
    for (const mail::BodyPart &part : parts) {
        _server->commands.append(QStringLiteral("FETCH ") + mailbox.encodedPath +
                                 QStringLiteral(" BODY.PEEK[%1]").arg(part.section));
        downloaded.append({part, content->rawPartContent(part.section).value_or(QByteArray())});
    }
    // Each planned section is logged as its own BODY.PEEK fetch and then assembled into a
    // renderable partial message.
    return _buildRenderablePartial(*message, downloaded);
}

QCoro::Task<MessagePtr> FakeMailSession::fetchContents(MessagePtr message,
                                                       std::optional<Mailbox> mailbox)
{
    auto s = self();
    return queued<MessagePtr>(
        [s, message, mailbox]() -> QCoro::Task<MessagePtr> {
            const Mailbox where =
                mailbox ? *mailbox
                        : Mailbox::fromEncodedPath(s->_selected.value_or(QStringLiteral("INBOX")),
                                                   QChar('/'));
            if (mailbox && !s->isPop())
                s->select(*mailbox);
            else
                s->requireConnected();
            MessagePtr result = s->boundedContents(message, where);
            if (mailbox)
                s->capture(*mailbox);
            co_return result;
        },
        true);
}

QCoro::Task<QList<MessagePtr>> FakeMailSession::fetchContentsBatch(std::optional<Mailbox> mailbox,
                                                                   QList<MessagePtr> messages)
{
    auto s = self();
    return queued<QList<MessagePtr>>(
        [s, mailbox, messages]() -> QCoro::Task<QList<MessagePtr>> {
            const Mailbox where =
                mailbox ? *mailbox
                        : Mailbox::fromEncodedPath(s->_selected.value_or(QStringLiteral("INBOX")),
                                                   QChar('/'));
            if (mailbox && !s->isPop())
                s->select(*mailbox);
            else
                s->requireConnected();
            QList<MessagePtr> out;
            for (const MessagePtr &m : messages) {
                // Refused bodies are logged and left out, so the result can be shorter than the
                // input. On IMAP other errors are logged and skipped too.
                try {
                    out.append(s->boundedContents(m, where));
                } catch (const MailBodyDownloadRefused &refusal) {
                    logLine((s->isPop() ? QStringLiteral("zerra: skipped POP body: ")
                                        : QStringLiteral("zerra: skipped oversized body: ")) +
                            refusal.message());
                } catch (const Error &error) {
                    // On POP3 anything but a refusal ends the whole call.
                    if (s->isPop())
                        throw;
                    logLine(QStringLiteral("zerra: bounded text-body fetch failed: ") +
                            error.message());
                }
            }
            if (mailbox)
                s->capture(*mailbox);
            co_return out;
        },
        true);
}

// --- search ----------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<mail::SearchResult>>
FakeMailSession::searchMailbox(Mailbox mailbox, QString query, mail::SearchQueryType type,
                               std::optional<QDate> since, int limit)
{
    auto result = std::make_shared<mail::SearchResult>();
    result->search.query = query;
    result->search.type = type;
    result->search.since = since;
    result->search.pageSize = limit;
    result->mailbox = mailbox;
    // POP cannot search; it returns the empty result at once without queueing.
    if (isPop())
        return
            [result]() -> QCoro::Task<std::shared_ptr<mail::SearchResult>> { co_return result; }();
    auto s = self();
    return queued<std::shared_ptr<mail::SearchResult>>(
        [s, mailbox, result]() -> QCoro::Task<std::shared_ptr<mail::SearchResult>> {
            FakeMailServer::Folder &f = s->select(mailbox);
            const QString needle = result->search.query.trimmed();
            // As the mail client: a page size below one means the default page.
            if (result->search.pageSize < 1)
                result->search.pageSize = 25;
            const std::optional<QDate> since = result->search.since;
            // The loop walks from the end, so matchingUids lists the newest messages first.
            for (std::size_t i = f.messages.size(); i-- > 0;) {
                // Day by day, regardless of the time, as IMAP's SINCE compares.
                if (since && toQDateTime(f.messages[i].internalDate).toLocalTime().date() < *since)
                    continue;
                const MessagePtr m = mail::Message::parse(f.messages[i].raw);
                QString haystack;
                switch (result->search.type) {
                case mail::SearchQueryType::subject:
                    haystack = m->subject().value_or(QString());
                    break;
                case mail::SearchQueryType::from:
                    haystack = mail::Address::listToHeader(m->from());
                    break;
                case mail::SearchQueryType::to:
                    haystack = mail::Address::listToHeader(m->to());
                    break;
                case mail::SearchQueryType::body:
                    haystack = m->plainText().value_or(QString());
                    break;
                case mail::SearchQueryType::allTextHeaders:
                    haystack = m->subject().value_or(QString()) + u' ' +
                               mail::Address::listToHeader(m->from()) + u' ' +
                               mail::Address::listToHeader(m->to()) + u' ' +
                               mail::Address::listToHeader(m->cc());
                    break;
                }
                // An empty or all-blank query matches every message that passes the date filter.
                if (needle.isEmpty() || haystack.contains(needle, Qt::CaseInsensitive))
                    result->matchingUids.push_back(f.messages[i].uid);
            }
            const int pageSize = result->search.pageSize;
            // Only the first page is materialised, in envelope form; later pages come from
            // searchMailboxNextPage.
            for (std::size_t i = 0; i < result->matchingUids.size() && i < std::size_t(pageSize);
                 ++i)
                for (std::size_t j = 0; j < f.messages.size(); ++j)
                    if (f.messages[j].uid == result->matchingUids[i])
                        result->messages.append(
                            s->materialise(f, j, mail::FetchPreference::envelope));
            alignInitialSearchCursor(*result);
            s->capture(mailbox);
            co_return result;
        },
        true);
}

QCoro::Task<QList<MessagePtr>>
FakeMailSession::searchMailboxNextPage(Mailbox mailbox, std::shared_ptr<mail::SearchResult> result)
{
    auto s = self();
    return queued<QList<MessagePtr>>(
        [s, mailbox, result]() -> QCoro::Task<QList<MessagePtr>> {
            QList<MessagePtr> page;
            if (s->isPop() || !result || !result->hasNextPage())
                co_return page;
            FakeMailServer::Folder &f = s->select(mailbox);
            // With pageCursor 1 and a page size of 25, matches 25 to 49 are materialised, or fewer
            // at the end of the list.
            const std::size_t begin =
                std::size_t(result->pageCursor) * std::size_t(result->search.pageSize);
            const std::size_t end =
                std::min(result->matchingUids.size(), begin + std::size_t(result->search.pageSize));
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t j = 0; j < f.messages.size(); ++j)
                    if (f.messages[j].uid == result->matchingUids[i])
                        page.append(s->materialise(f, j, mail::FetchPreference::envelope));
            // The cursor advances and the page is appended to the result, so the shared result
            // tracks what has been shown.
            result->pageCursor += 1;
            result->messages += page;
            s->capture(mailbox);
            co_return page;
        },
        true);
}

QCoro::Task<std::optional<Mailbox>> FakeMailSession::resolveSentMailbox(bool createIfMissing)
{
    if (isPop())
        co_return std::nullopt;
    requireConnected();
    const QList<Mailbox> listed = _server->mailboxes();
    // A flagged mailbox or one named sent in any case matches, and the first match in listing
    // order is returned.
    for (const Mailbox &m : listed)
        if (m.hasFlag(MailboxFlag::sent) || m.name().toLower() == QLatin1String("sent"))
            co_return m;
    if (!createIfMissing)
        co_return std::nullopt;
    // The created folder has no special-use flag and is found again by its plain path.
    _server->createMailbox(QStringLiteral("Sent"));
    co_return _server->folder(QStringLiteral("Sent"))->mailbox;
}

// --- flags, moves, deletion --------------------------------------------------------------------

QCoro::Task<void> FakeMailSession::markSeen(MessagePtr message, Mailbox mailbox, bool seen)
{
    // POP has no stored flags, so the call finishes at once without queueing.
    if (isPop())
        return []() -> QCoro::Task<void> { co_return; }();
    auto s = self();
    auto work = queued<void>(
        [s, message, mailbox, seen]() -> QCoro::Task<void> {
            FakeMailServer::Folder &f = s->select(mailbox);
            s->capture(mailbox);
            for (std::size_t i : s->locate(f, {message})) {
                QStringList &flags = f.messages[i].flags;
                // The flag is removed first and re-added only when needed, so it never appears
                // twice.
                flags.removeAll(QStringLiteral("\\Seen"));
                if (seen)
                    flags.append(QStringLiteral("\\Seen"));
            }
            co_return;
        },
        true);
    // Failures are logged rather than passed to the caller.
    return [](QCoro::Task<void> work) -> QCoro::Task<void> {
        try {
            co_await std::move(work);
        } catch (...) {
            logFailure(QStringLiteral("markSeen"), describeException(std::current_exception()));
        }
    }(std::move(work));
}

QCoro::Task<void> FakeMailSession::markFlagged(MessagePtr message, bool flagged, Mailbox mailbox)
{
    auto s = self();
    return queued<void>(
        [s, message, mailbox, flagged]() -> QCoro::Task<void> {
            // The POP check runs inside the queue, so even a POP call waits for the gate and any
            // reconnect.
            if (s->isPop())
                co_return;
            FakeMailServer::Folder &f = s->select(mailbox);
            s->capture(mailbox);
            for (std::size_t i : s->locate(f, {message})) {
                QStringList &flags = f.messages[i].flags;
                flags.removeAll(QStringLiteral("\\Flagged"));
                if (flagged)
                    flags.append(QStringLiteral("\\Flagged"));
            }
        },
        true);
}

std::vector<qint64> FakeMailSession::moveNow(FakeMailServer::Folder &source,
                                             std::vector<std::size_t> indexes,
                                             const QString &targetPath)
{
    FakeMailServer::Folder *target = _server->folder(targetPath);
    // A missing target fails before anything is removed from the source.
    if (!target)
        throw Error(QStringLiteral("MOVE failed: [TRYCREATE] Mailbox doesn't exist."));
    std::vector<qint64> targetUids;
    // Erasing from the highest index down keeps the remaining indexes valid. Inserting at the
    // front rebuilds the messages in their original ascending order.
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    std::vector<FakeMailServer::StoredMessage> moving;
    for (std::size_t i : indexes) {
        moving.insert(moving.begin(), source.messages[i]);
        source.messages.erase(source.messages.begin() + qsizetype(i));
    }
    for (FakeMailServer::StoredMessage &m : moving) {
        // Moved messages take new uids from the target's uidNext; these uids are returned to build
        // the undo.
        m.uid = target->uidNext++;
        targetUids.push_back(m.uid);
        target->messages.push_back(std::move(m));
    }
    // Both modification sequences rise even when nothing was moved.
    source.highestModSequence += 1;
    target->highestModSequence += 1;
    _server->commands.append(QStringLiteral("MOVE ") + source.mailbox.encodedPath +
                             QStringLiteral(" ") + targetPath);
    return targetUids;
}

UndoAction FakeMailSession::moveBack(Mailbox source, QString targetPath,
                                     std::vector<qint64> targetUids)
{
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    // The undo holds only a weak pointer and fails with an error once the session is gone.
    return [weak, source, targetPath, targetUids]() -> QCoro::Task<void> {
        auto s = std::static_pointer_cast<FakeMailSession>(weak.lock());
        if (!s)
            throw Error(QStringLiteral("The mail session is closed; nothing can be undone."));
        std::function<QCoro::Task<void>()> op = [s, source, targetPath,
                                                 targetUids]() -> QCoro::Task<void> {
            // Re-selects the original source, finds the moved messages in the target by the uids
            // returned, and moves them back, where they get new uids again.
            s->select(source);
            s->capture(source);
            FakeMailServer::Folder &target =
                s->folderOf(Mailbox::fromEncodedPath(targetPath, QChar('/')));
            std::vector<std::size_t> indexes;
            for (std::size_t i = 0; i < target.messages.size(); ++i)
                if (std::find(targetUids.begin(), targetUids.end(), target.messages[i].uid) !=
                    targetUids.end())
                    indexes.push_back(i);
            s->moveNow(target, indexes, source.encodedPath);
            co_return;
        };
        co_await s->queued<void>(std::move(op), true);
    };
}

QCoro::Task<UndoAction> FakeMailSession::moveTo(QList<MessagePtr> messages, Mailbox source,
                                                std::optional<MailboxFlag> flag, QString targetPath)
{
    auto s = self();
    // The undo is shared with the queued operation, since it is only known once the move has run;
    // it stays empty when nothing moved.
    auto undo = std::make_shared<UndoAction>();
    std::function<QCoro::Task<void>()> op = [s, messages, source, flag, targetPath,
                                             undo]() -> QCoro::Task<void> {
        FakeMailServer::Folder &from = s->select(source);
        s->capture(source);
        // POP cannot move; it still selects and captures, then returns an empty undo.
        if (s->isPop())
            co_return;
        QString target = targetPath;
        if (flag) {
            target.clear();
            // When several folders carry the flag, the last one listed wins.
            for (const Mailbox &m : s->_server->mailboxes())
                if (m.hasFlag(*flag))
                    target = m.encodedPath;
            if (target.isEmpty())
                throw Error(QStringLiteral("The server has no such folder."));
        }
        const std::vector<qint64> uids = s->moveNow(from, s->locate(from, messages), target);
        if (!uids.empty())
            *undo = s->moveBack(source, target, uids);
    };
    co_await queued<void>(std::move(op), true);
    co_return *undo;
}

QCoro::Task<UndoAction> FakeMailSession::move(QList<MessagePtr> messages, Mailbox target,
                                              Mailbox source)
{
    return moveTo(std::move(messages), std::move(source), std::nullopt, target.encodedPath);
}

QCoro::Task<UndoAction> FakeMailSession::archive(QList<MessagePtr> messages, Mailbox source)
{
    return moveTo(std::move(messages), std::move(source), MailboxFlag::archive, {});
}

QCoro::Task<UndoAction> FakeMailSession::junk(QList<MessagePtr> messages, Mailbox source)
{
    return moveTo(std::move(messages), std::move(source), MailboxFlag::junk, {});
}

QCoro::Task<UndoAction> FakeMailSession::deleteMessages(QList<MessagePtr> messages, Mailbox source)
{
    auto s = self();
    auto undo = std::make_shared<UndoAction>();
    std::function<QCoro::Task<void>()> op = [s, messages, source, undo]() -> QCoro::Task<void> {
        FakeMailServer::Folder &from = s->select(source);
        s->capture(source);
        const std::vector<std::size_t> indexes = s->locate(from, messages);
        // POP removes the messages outright, from the highest index down, and offers no undo.
        if (s->isPop()) {
            std::vector<std::size_t> descending(indexes.rbegin(), indexes.rend());
            for (std::size_t i : descending)
                from.messages.erase(from.messages.begin() + qsizetype(i));
            co_return;
        }
        QString trash;
        for (const Mailbox &m : s->_server->mailboxes())
            if (m.hasFlag(MailboxFlag::trash))
                trash = m.encodedPath;
        // Messages go to Trash with an undo. Without a Trash folder, or when deleting from Trash
        // itself, they only get a single \Deleted flag.
        if (!trash.isEmpty() && trash != source.encodedPath) {
            const std::vector<qint64> uids = s->moveNow(from, indexes, trash);
            if (!uids.empty())
                *undo = s->moveBack(source, trash, uids);
            co_return;
        }
        for (std::size_t i : indexes)
            if (!from.messages[i].flags.contains(QStringLiteral("\\Deleted")))
                from.messages[i].flags.append(QStringLiteral("\\Deleted"));
    };
    co_await queued<void>(std::move(op), true);
    co_return *undo;
}

// --- mark read -----------------------------------------------------------------------------------

QCoro::Task<MailboxReadReceipt> FakeMailSession::markMailboxRead(Mailbox mailbox,
                                                                 std::optional<qint64> uidValidity,
                                                                 std::optional<qint64> throughUid)
{
    if (isPop()) {
        // POP reports the receipt as given, with its final field set to true, without touching the
        // server.
        const MailboxReadReceipt receipt{throughUid, uidValidity, true};
        return [receipt]() -> QCoro::Task<MailboxReadReceipt> { co_return receipt; }();
    }
    auto s = self();
    return queued<MailboxReadReceipt>(
        [s, mailbox, uidValidity, throughUid]() -> QCoro::Task<MailboxReadReceipt> {
            FakeMailServer::Folder &f = s->select(mailbox);
            s->capture(mailbox);
            std::optional<qint64> uidNext;
            if (s->_server->reportsUidNext)
                uidNext = f.uidNext;
            const std::optional<qint64> cutoff = markReadCutoff(uidNext, throughUid);
            const MailboxReadReceipt receipt{cutoff, f.uidValidity, false};
            // A stale uidValidity fails definitively and carries the receipt describing the
            // current folder generation.
            if (uidValidity && *uidValidity != f.uidValidity)
                throw MailboxReadFailure(
                    receipt,
                    std::make_exception_ptr(MailboxGenerationChanged(*uidValidity, f.uidValidity)),
                    MailboxReadFailureKind::definitive);
            // A cutoff of zero means there is nothing to mark, so no STORE is logged.
            if (cutoff && *cutoff == 0)
                co_return receipt;
            s->_server->commands.append(
                QStringLiteral("STORE ") + mailbox.encodedPath +
                (cutoff ? QStringLiteral(" 1:%1").arg(*cutoff) : QStringLiteral(" 1:*")));
            // With no cutoff every message is marked; otherwise only uids up to it, and \Seen is
            // never added twice.
            for (FakeMailServer::StoredMessage &m : f.messages)
                if ((!cutoff || m.uid <= *cutoff) && !m.flags.contains(QStringLiteral("\\Seen")))
                    m.flags.append(QStringLiteral("\\Seen"));
            co_return receipt;
        },
        true);
}

// --- sending ---------------------------------------------------------------------------------

QCoro::Task<void> FakeMailSession::send(MessagePtr message, mail::Address sender)
{
    auto s = self();
    // Sending uses the outgoing queue, so it does not wait for the incoming gate or a reconnect.
    std::function<QCoro::Task<void>()> op = [s, message, sender]() -> QCoro::Task<void> {
        QStringList recipients;
        const std::array<mail::AddressList, 3> lists{message->to(), message->cc(), message->bcc()};
        for (const mail::AddressList &list : lists)
            for (const mail::Address &a : list)
                recipients.append(a.email);
        if (recipients.isEmpty())
            throw Error(QStringLiteral("The message has no recipients."));
        if (s->_server->failCommandsWith)
            throw Error(*s->_server->failCommandsWith);
        // The spool and any self-delivery get the bytes without Bcc, while the Sent copy below
        // keeps the full message.
        s->_server->addToSpool({sender.email, recipients, message->toBytesWithoutBcc()});
        // Each recipient equal to the account address, in any case, delivers to INBOX, so an
        // address listed twice arrives twice.
        for (const QString &r : recipients)
            if (r.compare(s->_account.email, Qt::CaseInsensitive) == 0)
                s->_server->deliver(QStringLiteral("INBOX"), message->toBytesWithoutBcc());
        if (s->_account.kind != AccountKind::gmail && s->_account.kind != AccountKind::pop3) {
            // The copy is filed in the background, as the real session does.
            const QByteArray bytes = message->toBytes();
            std::weak_ptr<FakeMailServer> server = s->_server;
            // Runs on a later event-loop turn and is skipped if the server is gone. It files into
            // the last sent-flagged folder, or a folder named Sent, marked \Seen.
            QTimer::singleShot(0, [server, bytes] {
                if (auto alive = server.lock()) {
                    QString sent = QStringLiteral("Sent");
                    for (const Mailbox &m : alive->mailboxes())
                        if (m.hasFlag(MailboxFlag::sent))
                            sent = m.path;
                    alive->deliver(sent, bytes, {QStringLiteral("\\Seen")});
                }
            });
        }
        co_return;
    };
    return _outgoing.enqueue(std::move(op));
}

} // namespace tolvane::testing
