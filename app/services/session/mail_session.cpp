/*
 * Keeps one account's connection to its incoming mail server, IMAP or POP3, and runs mailbox work
 * over it. connect joins concurrent callers into a single attempt, builds the matching client from
 * the account settings and subscribes to its signals, which feed the new-message and restored
 * streams and track _isConnected. disconnect and dispose raise a generation counter and fail any
 * pending connect, so a connection that finishes late is discarded. Fetching, searching, flagging,
 * moving and marking read run through _withIncomingMailbox, most of them after a SELECT, and
 * record the selected mailbox's UIDVALIDITY and highest mod-sequence in _syncStates. Lambdas hold
 * the session strongly while its work runs, or weakly where a client or caller may outlive it.
 */
#include "app/services/session/mail_session.h"

#include "base/async.h"
#include "base/log.h"
#include "mail/imap/errors.h"

#include <QPointer>

#include <algorithm>
#include <array>

namespace tolvane {

using mail::Mailbox;
using mail::MailboxFlag;
using mail::MessagePtr;

MailSession::MailSession(AccountConfig account, MailSessionServices services,
                         MailSessionEnvironment environment)
    : _account(std::move(account)), _services(std::move(services)),
      _environment(std::move(environment))
{}

// Disconnects the client signal handlers so none fires into a session being destroyed.
MailSession::~MailSession()
{
    _cancelSubscriptions();
}

// Needs the session to be owned by a shared_ptr already, since shared_from_this throws
// std::bad_weak_ptr otherwise; the static cast takes the object to be a MailSession.
std::shared_ptr<MailSession> MailSession::self()
{
    return std::static_pointer_cast<MailSession>(shared_from_this());
}

// Throws an ordinary connection error rather than dereferencing null when no IMAP client is held,
// so callers fail like on a dropped connection.
mail::MailClient &MailSession::imap() const
{
    if (!_imap)
        throw mail::ImapConnectionError(QStringLiteral("Connection not open."));
    return *_imap;
}

mail::Pop3Client &MailSession::pop() const
{
    if (!_pop)
        throw mail::Pop3ConnectionError(QStringLiteral("Connection not open."));
    return *_pop;
}

// Returns a copy of the state last captured for the path, or nullopt if that mailbox has never
// been recorded as selected.
std::optional<MailboxSyncState> MailSession::syncStateFor(const QString &encodedPath) const
{
    const auto it = _syncStates.constFind(encodedPath);
    if (it == _syncStates.constEnd())
        return std::nullopt;
    return *it;
}

// Prefers the client's current selection and falls back to the caller's own only when the current
// one names another path. For example, fetching Sent while the watch has reselected INBOX: the
// client reports INBOX, so the Sent selection passed in is used, and without one nothing is
// recorded.
void MailSession::_captureSelectedMailbox(const Mailbox &mailbox,
                                          const std::optional<Mailbox> &ownSelection)
{
    std::optional<Mailbox> selected;
    if (_imap)
        selected = _imap->selectedMailbox();
    else if (_pop)
        selected = _pop->selectedMailbox();
    // Another step (the Inbox watch) may have selected something else meanwhile: its state
    // must not be kept under this mailbox's name.
    if (!selected || selected->encodedPath != mailbox.encodedPath)
        selected = ownSelection;
    if (!selected || selected->encodedPath != mailbox.encodedPath)
        return;
    // Overwrites any earlier state for the same path, so the entry always reflects the latest
    // selection of it.
    _syncStates.insert(mailbox.encodedPath,
                       MailboxSyncState{selected->uidValidity, selected->highestModSequence});
}

// --- account and clients -------------------------------------------------------------------

QCoro::Task<std::optional<mail::OAuthAccess>> MailSession::_refreshToken()
{
    // No stored token: nullopt tells the client that no fresh access is available.
    if (!_account.oauthTokenJson)
        co_return std::nullopt;
    // An unreadable stored token throws here as it is, unlike in _buildAccount, which rewords the
    // error.
    const OAuthToken current = OAuthToken::fromJson(_account.oauthTokenJson->toUtf8());
    std::optional<OAuthToken> fresh;
    if (_account.kind == AccountKind::gmail && _services.gmailAuth) {
        const auto auth = _services.gmailAuth;
        fresh = co_await auth->refresh(current);
    } else if (_account.kind == AccountKind::microsoft && _services.microsoftAuth) {
        const auto auth = _services.microsoftAuth;
        fresh = co_await auth->refresh(current);
    }
    // Another account kind, a missing auth service or a refresh that yields nothing all end here
    // with the stored token untouched.
    if (!fresh)
        co_return std::nullopt;
    // The new token replaces the stored JSON before anything else, so clients built later by
    // _configuredMailClient start from it; the optional callback is told afterwards.
    _account.oauthTokenJson = QString::fromUtf8(fresh->toJson());
    if (_services.onTokenRefreshed)
        _services.onTokenRefreshed(*fresh);
    // The expiry is derived as creation time plus expiresIn, the same rule the first access uses.
    co_return mail::OAuthAccess{fresh->accessToken, tokenExpiry(*fresh)};
}

namespace {

// What the IMAP and the POP3 client take alike from the account and the environment.
template <typename Settings>
Settings incomingSettings(const MailAccountSettings &account,
                          const MailSessionEnvironment &environment)
{
    Settings s;
    s.label = account.address;
    s.host = account.incomingHost;
    s.port = account.incomingPort;
    s.security = lineSecurity(account.incomingSecurity);
    s.userName = account.loginName;
    // Copied even for OAuth accounts, where _buildAccount leaves the password empty.
    s.password = account.password;
    s.downloadSizeLimit = 262'144;
    s.connectTimeout = environment.limits.connect;
    s.responseTimeout = environment.limits.response;
    s.extraCaCertificates = environment.extraCaCertificates;
    return s;
}

} // namespace

// Builds settings afresh from _account on each call, so a token refreshed by _refreshToken reaches
// every client created after it.
mail::MailClientSettings MailSession::_configuredMailClient() const
{
    const MailAccountSettings account = _buildAccount(_account, _environment.endpoints);
    auto s = incomingSettings<mail::MailClientSettings>(account, _environment);
    if (account.token)
        s.oauth = mail::OAuthAccess{account.token->accessToken, tokenExpiry(*account.token)};
    // The refresh callback holds only a weak pointer: a client that outlives the session gets
    // nullopt instead of keeping the session alive. The const casts undo the const weak_from_this
    // of this const method.
    std::weak_ptr<const MailSessionApi> weak = weak_from_this();
    s.refreshToken = [weak](mail::OAuthAccess) -> QCoro::Task<std::optional<mail::OAuthAccess>> {
        const auto session = std::const_pointer_cast<MailSession>(
            std::static_pointer_cast<const MailSession>(weak.lock()));
        if (!session)
            co_return std::nullopt;
        co_return co_await session->_refreshToken();
    };
    // The environment's hook runs last, so anything it changes wins over the values set above.
    if (_environment.adjustImapClient)
        _environment.adjustImapClient(s);
    return s;
}

std::unique_ptr<mail::MailClient, LaterDeleter> MailSession::createMailClient()
{
    return std::unique_ptr<mail::MailClient, LaterDeleter>(
        new mail::MailClient(_configuredMailClient()));
}

std::unique_ptr<mail::Pop3Client, LaterDeleter> MailSession::createPopClient()
{
    const MailAccountSettings account = _buildAccount(_account, _environment.endpoints);
    return std::unique_ptr<mail::Pop3Client, LaterDeleter>(
        new mail::Pop3Client(incomingSettings<mail::Pop3Settings>(account, _environment)));
}

// --- connecting ----------------------------------------------------------------------------

QCoro::Task<void> MailSession::connect()
{
    // An open session returns at once; _connectOnce checks again because a caller that joined a
    // running attempt may find the session opened by then.
    if (_opened)
        co_return;
    auto session = self();
    // Callers that come while a connect runs join it instead of opening a second connection.
    const std::function<QCoro::Task<void>()> start = [session] { return session->_connectOnce(); };
    co_await _connectFlight.run(start);
}

QCoro::Task<void> MailSession::_connectOnce()
{
    if (_opened)
        co_return;
    // A disposed session never connects again; its callers get an error naming the account.
    if (_disposed)
        throw Error(QStringLiteral("The mail session of %1 was closed.").arg(_account.email));
    const auto keep = self();
    // The generation is read before the await and compared after it: disconnect increments it, so
    // an attempt that finishes after a disconnect throws and its client goes with the shared_ptr.
    const quint64 generation = _connectGeneration;
    if (isPop()) {
        // The client is shared with the work lambda, so it stays alive while an abandoned attempt
        // still runs, even after this coroutine has thrown.
        auto client =
            std::make_shared<std::unique_ptr<mail::Pop3Client, LaterDeleter>>(createPopClient());
        std::function<QCoro::Task<void>()> work = [client] { return (*client)->connectToServer(); };
        co_await _abortableConnect(std::move(work));
        if (generation != _connectGeneration || _disposed)
            throw mail::Pop3ConnectionError(QStringLiteral("Connection closed while connecting."));
        _pop = std::move(*client);
    } else {
        // A failed sign-in closes what it opened: the client (and its connection) goes with it.
        auto client =
            std::make_shared<std::unique_ptr<mail::MailClient, LaterDeleter>>(createMailClient());
        std::function<QCoro::Task<void>()> work = [client] { return (*client)->connectToServer(); };
        co_await _abortableConnect(std::move(work));
        // Disconnected meanwhile: the new connection goes (dropped with the client, no LOGOUT
        // that a hung server could keep waiting).
        if (generation != _connectGeneration || _disposed)
            throw mail::ImapConnectionError(QStringLiteral("Connection closed while connecting."));
        _imap = std::move(*client);
    }
    // Set before _subscribe so the reestablished handler, which checks _opened, sees the session
    // as open from its first signal.
    _opened = true;
    _isConnected = true;
    _subscribe();
    if (isPop())
        co_return; // the store polls POP3 accounts
    // A failed startWatching is only logged: the session stays open and connected, just without
    // the Inbox watch.
    try {
        co_await _imap->startWatching();
    } catch (...) {
        logLine(QStringLiteral("zerra: polling unavailable for ") + _account.email +
                QStringLiteral(": ") + describeException(std::current_exception()));
    }
}

namespace {

// Settles `done` with the outcome of `work`; `work` (and what it holds) lives until it ends.
QCoro::Task<void> settleWith(std::function<QCoro::Task<void>()> work, Completion<void> done)
{
    try {
        co_await work();
        done.complete();
    } catch (...) {
        done.fail(std::current_exception());
    }
}

} // namespace

// settleWith is started without being awaited; it runs the work and settles outcome. The copy kept
// in _connectAbort is what disconnect fails, which ends the await below while the work carries on
// detached.
QCoro::Task<void> MailSession::_abortableConnect(std::function<QCoro::Task<void>()> work)
{
    // A disconnect or dispose ends the wait at once: a server that never finishes the sign-in
    // must not hold the caller until its time-out. The abandoned attempt ends on its own and its
    // client, with the connection, goes then.
    Completion<void> outcome;
    _connectAbort = outcome;
    settleWith(std::move(work), outcome);
    const Completion<void> waiting = outcome;
    try {
        co_await waiting.result();
    } catch (...) {
        // Cleared on both paths so a later disconnect never fails a completion whose attempt is
        // already over.
        _connectAbort.reset();
        throw;
    }
    _connectAbort.reset();
}

namespace {

// Inside a catch block: logs the exception being handled.
void logWatchResumeFailure(const QString &address)
{
    logLine(QStringLiteral("zerra: polling resume failed for ") + address + QStringLiteral(": ") +
            describeException(std::current_exception()));
}

// Restarts the Inbox watch; a failure is logged like the one after marking a mailbox read.
QCoro::Task<void> resumeWatchLogged(QPointer<mail::MailClient> client, QString address)
{
    // The QPointer turns null if the client is deleted before this runs; then no watch is started
    // and nothing is logged.
    try {
        if (client)
            co_await client->startWatching();
    } catch (...) {
        logWatchResumeFailure(address);
    }
}

} // namespace

void MailSession::_subscribe()
{
    // Every handler holds a weak pointer, so the client's signals never keep the session alive and
    // do nothing once it is gone.
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    auto lost = [weak](const QString &) {
        if (auto s = std::static_pointer_cast<MailSession>(weak.lock()))
            s->_isConnected = false;
    };
    // Two jobs: restart, once, a watch left stopped by a failed resume in markMailboxRead; and
    // emit _restored only on the change from lost to connected, so several reestablished signals
    // after one loss emit once.
    auto reestablished = [weak] {
        auto s = std::static_pointer_cast<MailSession>(weak.lock());
        if (!s)
            return;
        if (s->_resumeWatchOnReconnect && s->_imap && s->_opened) {
            s->_resumeWatchOnReconnect = false;
            spawn(resumeWatchLogged(s->_imap.get(), s->_account.email),
                  QStringLiteral("polling resume"));
        }
        if (s->_isConnected)
            return;
        s->_isConnected = true;
        s->_restored.add();
    };
    if (_imap) {
        mail::MailClient *client = _imap.get();
        // Each connection uses the client as its context object, so Qt drops it when the client is
        // destroyed; the handles are also kept for _cancelSubscriptions.
        _subscriptions.append(QObject::connect(
            client, &mail::MailClient::messageLoaded, client,
            [weak, client](const MessagePtr &message, const Mailbox &from) {
                auto s = std::static_pointer_cast<MailSession>(weak.lock());
                if (!s)
                    return;
                // A message counts as Inbox mail when the current selection carries the inbox
                // flag, or when its source mailbox carries it and has the selection's path;
                // messages from other mailboxes are not announced.
                const std::optional<Mailbox> &selected = client->selectedMailbox();
                // A caller may have selected the Inbox through a copy of it without flags: the
                // path tells it apart as well.
                const bool inbox = selected && (selected->hasFlag(MailboxFlag::inbox) ||
                                                (from.hasFlag(MailboxFlag::inbox) &&
                                                 from.encodedPath == selected->encodedPath));
                if (inbox)
                    s->_newMessages.add(message);
            }));
        _subscriptions.append(
            QObject::connect(client, &mail::MailClient::connectionLost, client, lost));
        _subscriptions.append(QObject::connect(client, &mail::MailClient::connectionReestablished,
                                               client, reestablished));
    } else if (_pop) {
        mail::Pop3Client *client = _pop.get();
        _subscriptions.append(
            QObject::connect(client, &mail::Pop3Client::connectionLost, client, lost));
        _subscriptions.append(QObject::connect(client, &mail::Pop3Client::connectionReestablished,
                                               client, reestablished));
    }
}

void MailSession::_cancelSubscriptions()
{
    // Disconnects every stored handle and forgets them, so calling it twice, as dispose and the
    // destructor may, does no harm.
    for (const QMetaObject::Connection &c : std::as_const(_subscriptions))
        QObject::disconnect(c);
    _subscriptions.clear();
}

QCoro::Task<void> MailSession::disconnect()
{
    ++_connectGeneration; // a connect still under way gives up its connection
    // Failing the pending completion wakes the connecting caller at once with a connection error
    // of the session's own protocol.
    if (const auto connecting = std::exchange(_connectAbort, std::nullopt)) {
        const QString text = QStringLiteral("Connection closed while connecting.");
        connecting->fail(isPop() ? std::make_exception_ptr(mail::Pop3ConnectionError(text))
                                 : std::make_exception_ptr(mail::ImapConnectionError(text)));
    }
    // A session that never opened has nothing more to close once the pending attempt is failed.
    if (!_opened)
        co_return;
    const auto keep = self();
    // State and subscriptions are dropped before awaiting the server, so signals during the logout
    // no longer change _isConnected or feed the streams.
    _opened = false;
    _isConnected = false;
    _cancelSubscriptions();
    try {
        if (_imap) {
            // The watch is stopped before the logout so it does not issue commands on a connection
            // being closed.
            _imap->stopWatching();
            co_await _imap->disconnectFromServer();
        } else if (_pop) {
            co_await _pop->disconnectFromServer();
        }
    } catch (...) {
        // disconnecting never fails
    }
}

// Marks the session disposed first, so any connect still running or started later throws. Closing
// the streams means listeners get nothing more, and the disconnect runs detached through spawn, so
// dispose returns at once.
void MailSession::dispose()
{
    _disposed = true;
    _cancelSubscriptions();
    _newMessages.close();
    _restored.close();
    spawn(disconnect(), QStringLiteral("disconnect"));
}

// --- mailboxes -----------------------------------------------------------------------------

QList<Mailbox> orderMailboxes(const QList<Mailbox> &listed)
{
    // For each flag in this order, the first mailbox not yet placed that carries it is taken, so
    // at most one mailbox per flag moves up and a mailbox with two flags is placed at the earlier
    // one. The rest follow sorted by path, stable for equal paths, and unselectable mailboxes are
    // removed last. For example INBOX(inbox), B, Archive(archive), A gives INBOX, Archive, A, B.
    static constexpr std::array<MailboxFlag, 7> order{
        MailboxFlag::inbox,   MailboxFlag::flagged, MailboxFlag::drafts, MailboxFlag::sent,
        MailboxFlag::archive, MailboxFlag::junk,    MailboxFlag::trash};
    QList<Mailbox> ordered;
    QList<bool> placed(listed.size(), false);
    for (MailboxFlag flag : order) {
        for (qsizetype i = 0; i < listed.size(); ++i) {
            if (!placed[i] && listed[i].hasFlag(flag)) {
                placed[i] = true;
                ordered.append(listed[i]);
                break;
            }
        }
    }
    QList<Mailbox> rest;
    for (qsizetype i = 0; i < listed.size(); ++i)
        if (!placed[i])
            rest.append(listed[i]);
    std::stable_sort(rest.begin(), rest.end(),
                     [](const Mailbox &a, const Mailbox &b) { return a.path < b.path; });
    ordered += rest;
    ordered.removeIf([](const Mailbox &m) { return !m.isSelectable(); });
    return ordered;
}

QCoro::Task<QList<Mailbox>> MailSession::listMailboxes()
{
    const auto keep = self();
    // POP3 has a single mailbox, its inbox, so the list always has exactly one entry.
    if (isPop()) {
        const Mailbox inbox = co_await pop().selectInbox();
        co_return QList<Mailbox>{inbox};
    }
    const QList<Mailbox> listed = co_await imap().listMailboxes();
    co_return orderMailboxes(listed);
}

// --- fetching ------------------------------------------------------------------------------

QCoro::Task<QList<MessagePtr>> MailSession::fetchMessages(Mailbox mailbox,
                                                          FetchMessagesOptions options)
{
    auto s = self();
    return _withIncomingMailbox<QList<MessagePtr>>(
        [s, mailbox, options]() -> QCoro::Task<QList<MessagePtr>> {
            QList<MessagePtr> messages;
            // POP3 ignores the mailbox and fetches the requested page from its only folder; both
            // protocols use pages of 60.
            if (s->isPop())
                messages =
                    co_await s->pop().fetchMessages(options.fetchPreference, options.page, 60);
            else
                messages = co_await s->imap().fetchMessages(mailbox, options.fetchPreference,
                                                            options.page, 60);
            // No SELECT of its own here: when the watch has moved on, the selection this fetch
            // used is the client's previous one.
            s->_captureSelectedMailbox(mailbox, s->_imap ? s->_imap->previousSelection()
                                                         : std::optional<Mailbox>{});
            co_return messages;
        },
        options.priority);
}

// On POP3 there are no UIDs: sinceUid is ignored and the first page of 20 messages is fetched
// instead.
QCoro::Task<QList<MessagePtr>> MailSession::fetchNewMessages(Mailbox mailbox, qint64 sinceUid,
                                                             bool priority)
{
    auto s = self();
    return _withIncomingMailbox<QList<MessagePtr>>(
        [s, mailbox, sinceUid]() -> QCoro::Task<QList<MessagePtr>> {
            if (s->isPop())
                co_return co_await s->pop().fetchMessages(mail::FetchPreference::fullWhenWithinSize,
                                                          1, 20);
            const Mailbox selected = co_await s->imap().selectMailbox(mailbox);
            // UIDNEXT at or below sinceUid + 1 means no UID above sinceUid exists. For example
            // sinceUid 41 and UIDNEXT 42 give an empty list without a FETCH; without a UIDNEXT the
            // fetch always runs.
            if (selected.uidNext && *selected.uidNext <= sinceUid + 1) {
                s->_captureSelectedMailbox(mailbox, selected);
                co_return QList<MessagePtr>{};
            }
            // UIDs from sinceUid + 1 to the end of the mailbox: with sinceUid 41, UID 42:*.
            QList<MessagePtr> messages = co_await s->imap().fetchMessageSequence(
                mailbox, mail::MessageSequence::uidsFrom(sinceUid + 1),
                mail::FetchPreference::fullWhenWithinSize);
            s->_captureSelectedMailbox(mailbox, selected);
            co_return messages;
        },
        priority);
}

// --- search --------------------------------------------------------------------------------

void alignInitialSearchCursor(mail::SearchResult &result)
{
    // A first page that holds messages but has cursor 0 is moved to 1; an empty result keeps 0.
    if (!result.messages.isEmpty() && result.pageCursor == 0)
        result.pageCursor = 1;
}

QCoro::Task<std::shared_ptr<mail::SearchResult>>
MailSession::searchMailbox(Mailbox mailbox, QString query, mail::SearchQueryType type,
                           std::optional<QDate> since, int limit)
{
    mail::MailSearch search;
    search.query = query;
    search.type = type;
    search.since = since;
    search.pageSize = limit;
    search.fetchPreference = mail::FetchPreference::envelope;
    // POP3 search returns an empty result for the given search and mailbox right away, without a
    // turn in _withIncomingMailbox.
    if (isPop()) {
        auto empty = std::make_shared<mail::SearchResult>();
        empty->search = search;
        empty->mailbox = mailbox;
        return readyTask(std::move(empty));
    }
    auto s = self();
    return _withIncomingMailbox<std::shared_ptr<mail::SearchResult>>(
        [s, mailbox, search]() -> QCoro::Task<std::shared_ptr<mail::SearchResult>> {
            // The SELECT comes first so the sync state captured afterwards is that of the searched
            // mailbox.
            const Mailbox selected = co_await s->imap().selectMailbox(mailbox);
            auto result = std::make_shared<mail::SearchResult>(
                co_await s->imap().searchMessages(mailbox, search));
            alignInitialSearchCursor(*result);
            s->_captureSelectedMailbox(mailbox, selected);
            co_return result;
        },
        true);
}

QCoro::Task<QList<MessagePtr>>
MailSession::searchMailboxNextPage(Mailbox mailbox, std::shared_ptr<mail::SearchResult> result)
{
    auto s = self();
    return _withIncomingMailbox<QList<MessagePtr>>(
        [s, mailbox, result]() -> QCoro::Task<QList<MessagePtr>> {
            // On POP3, without a result or past its last page, this returns an empty page without
            // selecting anything.
            if (s->isPop() || !result || !result->hasNextPage())
                co_return QList<MessagePtr>{};
            const Mailbox selected = co_await s->imap().selectMailbox(mailbox);
            QList<MessagePtr> page = co_await s->imap().fetchNextSearchPage(*result);
            s->_captureSelectedMailbox(mailbox, selected);
            co_return page;
        },
        true);
}

// --- flags, moves, deletion ----------------------------------------------------------------

QCoro::Task<void> MailSession::_withSelectedMailbox(Mailbox mailbox,
                                                    std::function<QCoro::Task<void>()> action)
{
    // On POP3 there is no SELECT, but the action still runs inside _withIncomingMailbox, always
    // with priority set.
    auto s = self();
    return _withIncomingMailbox<void>(
        [s, mailbox, action]() -> QCoro::Task<void> {
            if (!s->isPop()) {
                const Mailbox selected = co_await s->imap().selectMailbox(mailbox);
                s->_captureSelectedMailbox(mailbox, selected);
            }
            co_await action();
        },
        true);
}

namespace {

// A failed mark is only logged, so callers of markSeen never see an error from it.
QCoro::Task<void> loggedMarkSeen(QCoro::Task<void> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
        logFailure(QStringLiteral("markSeen"), describeException(std::current_exception()));
    }
}

} // namespace

// Lambdas that hold the session are built outside of co_await expressions throughout: g++ 12
// may destroy temporaries of such an expression twice.

QCoro::Task<void> MailSession::markSeen(MessagePtr message, Mailbox mailbox, bool seen)
{
    // POP3 keeps no read flags, so there is nothing to store.
    if (isPop())
        return readyTask();
    auto s = self();
    return loggedMarkSeen(
        _withSelectedMailbox(mailbox, [s, message, mailbox, seen]() -> QCoro::Task<void> {
            const mail::MessageSequence sequence = mail::MessageSequence::of({message});
            const QStringList flags{QStringLiteral("\\Seen")};
            co_await s->imap().storeFlags(mailbox, sequence, flags, seen);
        }));
}

QCoro::Task<void> MailSession::markFlagged(MessagePtr message, bool flagged, Mailbox mailbox)
{
    auto s = self();
    return _withSelectedMailbox(mailbox, [s, message, mailbox, flagged]() -> QCoro::Task<void> {
        // On POP3 the turn is still taken, but no flag is stored.
        if (s->isPop())
            co_return;
        const mail::MessageSequence sequence = mail::MessageSequence::of({message});
        const QStringList flags{QStringLiteral("\\Flagged")};
        co_await s->imap().storeFlags(mailbox, sequence, flags, flagged);
    });
}

// A message with a UID goes by UID even if it also has a sequence number; one with neither lands
// in no list and so takes no part in a move or delete.
std::pair<QList<MessagePtr>, QList<MessagePtr>> splitByAddressing(const QList<MessagePtr> &messages)
{
    QList<MessagePtr> byUid;
    QList<MessagePtr> bySequence;
    for (const MessagePtr &m : messages) {
        if (m->uid())
            byUid.append(m);
        else if (m->sequenceNumber())
            bySequence.append(m);
    }
    return {byUid, bySequence};
}

// Holds the session weakly: an undo kept after the session ends throws instead of keeping it
// alive. The records are replayed in the order they were made, inside a turn that selects the
// source mailbox.
UndoAction MailSession::_undoAction(Mailbox source, std::vector<mail::UndoRecord> records)
{
    std::weak_ptr<MailSessionApi> weak = weak_from_this();
    return [weak, source, records]() -> QCoro::Task<void> {
        auto s = std::static_pointer_cast<MailSession>(weak.lock());
        if (!s)
            throw Error(QStringLiteral("The mail session is closed; nothing can be undone."));
        std::function<QCoro::Task<void>()> reverse = [s, records]() -> QCoro::Task<void> {
            for (const mail::UndoRecord &record : records)
                co_await s->imap().undo(record);
        };
        co_await s->_withSelectedMailbox(source, std::move(reverse));
    };
}

QCoro::Task<UndoAction> MailSession::_moveOrDelete(QList<MessagePtr> messages, Mailbox source,
                                                   MoveOperation operation)
{
    const auto keep = self();
    if (isPop()) {
        // POP3 has one folder: the operation still takes its turn, but nothing moves.
        std::function<QCoro::Task<void>()> nothing = []() -> QCoro::Task<void> { co_return; };
        co_await _withSelectedMailbox(source, std::move(nothing));
        co_return UndoAction{};
    }
    // Shared with the action because it runs later inside _withSelectedMailbox; both are read only
    // after that await returns.
    auto records = std::make_shared<std::vector<mail::UndoRecord>>();
    auto complete = std::make_shared<bool>(true);
    std::function<QCoro::Task<void>()> action = [messages, operation, records,
                                                 complete]() -> QCoro::Task<void> {
        // A set is either UIDs or sequence numbers: a mixed selection goes as two sets, the
        // sequence numbers first, before anything moved out shifts them.
        const auto split = splitByAddressing(messages);
        const QList<MessagePtr> &byUid = split.first;
        const QList<MessagePtr> &bySequence = split.second;
        // Named: g++ 12 keeps a range-for over a braced list on the stack, not in the frame.
        const std::array<const QList<MessagePtr> *, 2> groups{&bySequence, &byUid};
        for (const QList<MessagePtr> *group : groups) {
            if (group->isEmpty())
                continue;
            const mail::MessageSequence sequence = mail::MessageSequence::of(*group);
            // An operation that yields no record marks the whole undo unavailable, even if the
            // other group recorded one.
            std::optional<mail::UndoRecord> record = co_await operation(sequence);
            if (record)
                records->push_back(std::move(*record));
            else
                *complete = false;
        }
    };
    co_await _withSelectedMailbox(source, std::move(action));
    // Undo is offered only when every non-empty group returned a record: if the sequence group
    // recorded and the UID group did not, an empty UndoAction comes back.
    if (records->empty() || !*complete)
        co_return UndoAction{};
    co_return _undoAction(source, std::move(*records));
}

QCoro::Task<UndoAction> MailSession::move(QList<MessagePtr> messages, Mailbox target,
                                          Mailbox source)
{
    auto s = self();
    return _moveOrDelete(messages, source,
                         [s, source, target](const mail::MessageSequence &sequence) {
                             return s->imap().moveMessages(source, sequence, target);
                         });
}

QCoro::Task<UndoAction> MailSession::archive(QList<MessagePtr> messages, Mailbox source)
{
    auto s = self();
    return _moveOrDelete(messages, source, [s, source](const mail::MessageSequence &sequence) {
        return s->imap().archiveMessages(source, sequence);
    });
}

QCoro::Task<UndoAction> MailSession::junk(QList<MessagePtr> messages, Mailbox source)
{
    auto s = self();
    return _moveOrDelete(messages, source, [s, source](const mail::MessageSequence &sequence) {
        return s->imap().junkMessages(source, sequence);
    });
}

// POP3 deletion runs in the mailbox's turn like the IMAP operations but offers no undo.
QCoro::Task<UndoAction> MailSession::_deleteOnPop(QList<MessagePtr> messages, Mailbox source)
{
    auto s = self();
    std::function<QCoro::Task<void>()> remove = [s, messages]() -> QCoro::Task<void> {
        co_await s->pop().deleteMessages(messages);
    };
    co_await _withSelectedMailbox(source, std::move(remove));
    co_return UndoAction{};
}

QCoro::Task<UndoAction> MailSession::deleteMessages(QList<MessagePtr> messages, Mailbox source)
{
    if (isPop())
        return _deleteOnPop(messages, source);
    auto s = self();
    return _moveOrDelete(messages, source, [s, source](const mail::MessageSequence &sequence) {
        return s->imap().deleteMessages(source, sequence);
    });
}

// --- mark read -----------------------------------------------------------------------------

QCoro::Task<MailboxReadReceipt> MailSession::markMailboxRead(Mailbox mailbox,
                                                             std::optional<qint64> uidValidity,
                                                             std::optional<qint64> throughUid)
{
    // POP3 keeps no read flags: the receipt echoes the caller's cut-off and UIDVALIDITY with its
    // third field true, without any server work.
    if (isPop())
        return readyTask(MailboxReadReceipt{throughUid, uidValidity, true});
    auto s = self();
    return _withIncomingMailbox<MailboxReadReceipt>(
        [s, mailbox, uidValidity, throughUid]() -> QCoro::Task<MailboxReadReceipt> {
            // imap() throws when no client is held; the QPointer turns null if the client is
            // deleted during an await, which the restart check below relies on.
            const QPointer<mail::MailClient> client = &s->imap();
            const bool wasWatching = client->isWatching();
            if (wasWatching)
                client->stopWatching();
            // A failure is held rather than thrown so the watch restart below runs on every path;
            // it is rethrown only afterwards.
            std::exception_ptr failure;
            MailboxReadReceipt receipt;
            try {
                const Mailbox selected = co_await s->imap().selectMailbox(mailbox);
                s->_captureSelectedMailbox(mailbox, selected);
                const std::optional<qint64> cutoff = markReadCutoff(selected.uidNext, throughUid);
                // Filled before the checks so a MailboxReadFailure carries the cut-off and
                // UIDVALIDITY the server reported.
                receipt = MailboxReadReceipt{cutoff, selected.uidValidity, false};
                // A caller's UIDVALIDITY that differs from the server's means its UIDs no longer
                // name the same messages: the failure is definitive and no flag is stored. A
                // caller that passes none skips the check.
                if (uidValidity && uidValidity != selected.uidValidity) {
                    throw MailboxReadFailure(receipt,
                                             std::make_exception_ptr(MailboxGenerationChanged(
                                                 *uidValidity, selected.uidValidity)),
                                             MailboxReadFailureKind::definitive);
                }
                // A cut-off of zero or less stores nothing and returns the receipt; a cut-off of
                // 57 marks UID 1:57.
                if (!cutoff || *cutoff > 0) {
                    // No cut-off: every message ("UID 1:*" names them all, even where the
                    // server reported no UIDNEXT).
                    const mail::MessageSequence sequence =
                        cutoff ? mail::MessageSequence::uidRange(1, *cutoff)
                               : mail::MessageSequence::uidsFrom(1);
                    const QStringList flags{QStringLiteral("\\Seen")};
                    try {
                        co_await s->imap().storeFlags(mailbox, sequence, flags, true);
                    } catch (...) {
                        const std::exception_ptr cause = std::current_exception();
                        // The cause keeps its original exception; classifyMailboxReadFailure
                        // decides which kind of failure it is.
                        throw MailboxReadFailure(receipt, cause, classifyMailboxReadFailure(cause));
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // The watch is restarted on the client it was stopped on, unless that one is gone.
            if (wasWatching && client && s->_imap.get() == client.data() && s->_opened) {
                try {
                    co_await client->startWatching();
                } catch (...) {
                    logWatchResumeFailure(s->_account.email);
                    // Left stopped, the client would not resume it after reconnecting either:
                    // new mail would stop arriving for good.
                    s->_resumeWatchOnReconnect = true;
                }
            }
            // Rethrown only after the watch is handled, so the caller sees the original failure
            // and never a watch error.
            if (failure)
                std::rethrow_exception(failure);
            co_return receipt;
        },
        true);
}

} // namespace tolvane
