/*
 * Runs one account's IMAP session. establish builds a fresh connection and signs in;
 * connectToServer and reconnectLoop install it. Every public operation first takes the operation
 * lock through beginOperation, then waits in ensureConnected for a live connection. Two checks
 * stop stale coroutines: _generation changes on each connect, disconnect and destruction, so a
 * sign-in or reconnect loop that resumes afterwards gives up, and QPointer self checks end any
 * coroutine whose client was destroyed while it waited. A dropped connection reaches
 * onConnectionClosed, which spawns reconnectLoop; the loop publishes its pause as _reconnectWake
 * and each attempt as _attempt, so waiting operations can cut the pause short and share the
 * outcome.
 */
#include "mail/client/mail_client.h"

#include "base/async.h"
#include "base/log.h"
#include "mail/imap/commands/auth.h"
#include "mail/imap/commands/list.h"
#include "mail/imap/commands/select.h"
#include "mail/imap/commands/session.h"
#include "mail/imap/errors.h"

#include <QTimer>
#include <utility>

namespace mail {

MailClient::MailClient(MailClientSettings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings))
{
    // An idling watch steps aside as soon as another operation waits.
    _operationLock.onContention = [this] {
        // The lock can be contended while no connection exists, for instance during reconnection,
        // so the connection is checked before stopping IDLE.
        if (_connection)
            _connection->stopIdle();
    };
}

MailClient::~MailClient()
{
    // The hook captures this, so it is cleared before members are torn down.
    _operationLock.onContention = nullptr;
    _opened = false;
    _watching = false;
    // Bumping both counters makes any suspended sign-in, reconnect or watch loop see a generation
    // that no longer matches.
    ++_generation;
    ++_watchGeneration;
    if (_connection) {
        // Signals are detached before close, so the closed signal cannot reach onConnectionClosed
        // on a client being destroyed; deleteLater leaves the object alive for any coroutine still
        // suspended on it.
        _connection->disconnect(this);
        _connection->close(QStringLiteral("Connection closed."));
        _connection->deleteLater();
    }
}

bool MailClient::isConnected() const
{
    // _connected is set only after a completed sign-in and cleared on a drop, so an open socket
    // that is still signing in does not count.
    return _connected && _connection && _connection->isOpen();
}

bool MailClient::hasCapability(const char *name) const
{
    return _connection && _connection->hasCapability(name);
}

bool MailClient::condstore() const
{
    return hasCapability("CONDSTORE");
}

imap::Connection &MailClient::connection()
{
    // The last failure reason, when there is one, becomes the error text, so callers see why the
    // connection went away rather than a generic message.
    if (!_connection || !_connection->isOpen())
        throw ImapConnectionError(_lastFailure.isEmpty() ? QStringLiteral("Connection not open.")
                                                         : _lastFailure);
    return *_connection;
}

QByteArray MailClient::guidSeed() const
{
    QByteArray seed = _settings.userName.toUtf8() + '@' + _settings.host.toUtf8();
    if (_selected) {
        seed += '/' + _selected->encodedPath.toUtf8();
        seed += '/' + QByteArray::number(_selected->uidValidity.value_or(0));
    }
    return seed;
}

QCoro::Task<void> MailClient::refreshTokenIfNeeded()
{
    // Refreshes only OAuth access with a known expiry, and only within tokenRefreshMargin of it:
    // with a five-minute margin and three minutes left it refreshes, with ten minutes left it
    // returns.
    if (!_settings.oauth || !_settings.oauth->expiresAt)
        co_return;
    if (*_settings.oauth->expiresAt - tolvane::now() > _settings.tokenRefreshMargin)
        co_return;
    if (!_settings.refreshToken)
        throw ImapError(QStringLiteral("The sign-in for %1 has expired and cannot be renewed.")
                            .arg(_settings.userName));
    std::optional<OAuthAccess> fresh = co_await _settings.refreshToken(*_settings.oauth);
    if (!fresh)
        throw ImapError(
            QStringLiteral("The sign-in for %1 could not be renewed.").arg(_settings.userName));
    // The whole access is replaced, so the next XOAUTH2 sign-in and oauthAccess() both use the
    // renewed token.
    _settings.oauth = std::move(*fresh);
}

QCoro::Task<void> MailClient::establish()
{
    // Checked after each await, because the client may be destroyed while the token refresh is
    // pending.
    QPointer<MailClient> self(this);
    co_await refreshTokenIfNeeded();
    if (!self)
        throw ImapConnectionError(QStringLiteral("Connection closed."));
    imap::ConnectionSettings settings;
    settings.host = _settings.host;
    settings.port = _settings.port;
    settings.security = _settings.security;
    settings.extraCaCertificates = _settings.extraCaCertificates;
    settings.connectTimeout = _settings.connectTimeout;
    settings.responseTimeout = _settings.responseTimeout;
    settings.label = _settings.label;
    // A transportFactory in the settings replaces the default SSL transport.
    std::unique_ptr<imap::Transport> transport =
        _settings.transportFactory
            ? _settings.transportFactory()
            : std::make_unique<imap::SslTransport>(_settings.extraCaCertificates);
    // Parented to the client; the QPointer becomes null if the connection is deleted while a
    // sign-in step is awaited.
    QPointer<imap::Connection> connection =
        new imap::Connection(settings, std::move(transport), this);
    try {
        co_await connection->open();
        // The method is chosen in this order: no sign-in when preauthenticated, XOAUTH2 whenever
        // OAuth access exists, AUTHENTICATE PLAIN when LOGIN is disabled and PLAIN is offered,
        // otherwise LOGIN.
        if (!connection->isPreauthenticated()) {
            if (_settings.oauth)
                co_await imap::authenticateXOAuth2(*connection, _settings.userName,
                                                   _settings.oauth->accessToken);
            else if (connection->hasCapability("LOGINDISABLED") &&
                     connection->hasCapability("AUTH=PLAIN"))
                co_await imap::authenticatePlain(*connection, _settings.userName,
                                                 _settings.password);
            else
                co_await imap::login(*connection, _settings.userName, _settings.password);
        }
        // CONDSTORE is enabled only when the server offers both CONDSTORE and ENABLE.
        if (connection->hasCapability("CONDSTORE") && connection->hasCapability("ENABLE")) {
            const QByteArrayList extensions{QByteArrayLiteral("CONDSTORE")};
            co_await imap::enable(*connection, extensions);
        }
    } catch (...) {
        if (connection) {
            connection->close(QStringLiteral("Connection closed after a failed sign-in."));
            connection->deleteLater();
        }
        throw;
    }
    if (!self || !connection)
        throw ImapConnectionError(QStringLiteral("Connection closed."));

    // The old connection's signals are detached first, so its closing cannot start a reconnect
    // that would replace the new one.
    if (_connection) {
        _connection->disconnect(this);
        _connection->deleteLater();
    }
    _connection = connection;
    // The raw pointer is captured so that onConnectionClosed can tell whether the connection that
    // closed is still the current one.
    imap::Connection *raw = connection.data();
    QObject::connect(raw, &imap::Connection::closed, this,
                     [this, raw](const QString &reason) { onConnectionClosed(raw, reason); });
    QObject::connect(raw, &imap::Connection::exists, this, [this](quint32 count) {
        if (_selected)
            _selected->messageCount = count;
    });
    // Decrements only a known, positive count, so an EXPUNGE notice never drives it below zero.
    QObject::connect(raw, &imap::Connection::expunged, this, [this](quint32) {
        if (_selected && _selected->messageCount && *_selected->messageCount > 0)
            _selected->messageCount = *_selected->messageCount - 1;
    });
    // HIGHESTMODSEQ arrives in response codes of untagged OK lines; it is recorded only while a
    // mailbox is selected.
    QObject::connect(raw, &imap::Connection::untagged, this, [this](const imap::Response &r) {
        if (_selected && r.status == imap::Status::Ok)
            if (auto modseq = r.code.number("HIGHESTMODSEQ"))
                _selected->highestModSequence = qint64(*modseq);
    });

    // Back on a mailbox that was selected before the connection dropped.
    if (_selected) {
        // A copy is needed: selectLocked moves _selected into _previousSelection, so a reference
        // to it would no longer refer to the mailbox. A failed re-select is only logged, leaving
        // the new connection usable with no mailbox selected.
        const Mailbox previous = *_selected;
        try {
            co_await selectLocked(previous);
        } catch (const ImapCommandError &e) {
            tolvane::logFailure(QStringLiteral("re-selecting %1").arg(previous.path), e.message());
        }
    }
}

QCoro::Task<void> MailClient::connectToServer()
{
    // _opened also stays set during reconnection, so a call at that time returns and leaves the
    // reconnect loop in charge.
    if (_opened)
        co_return;
    QPointer<MailClient> self(this);
    const quint64 generation = ++_generation;
    co_await establish();
    if (!self)
        co_return;
    // The freshly signed-in connection is dropped so that it does not stay open after the
    // disconnect.
    if (generation != _generation) {
        // disconnectFromServer ran meanwhile
        dropConnection();
        throw ImapConnectionError(QStringLiteral("Connection closed while signing in."));
    }
    // Set only here, after sign-in and the generation check succeed.
    _opened = true;
    _connected = true;
    _lastFailure.clear();
}

void MailClient::dropConnection()
{
    if (!_connection)
        return;
    // Signals go first, so the close below never reaches onConnectionClosed and starts a
    // reconnect.
    _connection->disconnect(this);
    _connection->close(QStringLiteral("Connection closed."));
    _connection->deleteLater();
    _connection = nullptr;
}

QCoro::Task<void> MailClient::disconnectFromServer()
{
    // Flags and the generation change before the LOGOUT is awaited, so a sign-in or reconnect loop
    // that resumes meanwhile sees the disconnect and stops.
    _opened = false;
    _connected = false;
    stopWatching();
    ++_generation;
    if (_reconnectWake)
        _reconnectWake->complete(); // wakes a reconnect pause, which then ends
    QPointer<MailClient> self(this);
    QPointer<imap::Connection> connection = _connection;
    // LOGOUT is sent only on an open connection with no command in flight; otherwise it is simply
    // closed below, and a failed LOGOUT is ignored.
    if (connection && connection->isOpen() && !connection->isBusy()) {
        try {
            co_await imap::logout(*connection);
        } catch (...) {
            // closing anyway
        }
    }
    if (!self)
        co_return;
    // Drops the connection only when it is still the one that LOGOUT went to.
    if (_connection == connection)
        dropConnection();
    _selected.reset();
    _previousSelection.reset();
}

void MailClient::onConnectionClosed(imap::Connection *connection, const QString &reason)
{
    // Ignores closes of connections that were already replaced and closes that follow
    // disconnectFromServer.
    if (connection != _connection.data() || !_opened)
        return;
    _connected = false;
    _lastFailure = reason;
    QPointer<MailClient> self(this);
    // A slot may destroy or disconnect the client, hence the checks after the emit; _reconnecting
    // keeps a second loop from starting.
    Q_EMIT connectionLost(reason);
    if (!self || !_opened || _reconnecting)
        return;
    tolvane::spawn(reconnectLoop(_generation),
                   QStringLiteral("reconnecting %1").arg(_settings.label));
}

QCoro::Task<void> MailClient::reconnectLoop(quint64 generation)
{
    QPointer<MailClient> self(this);
    _reconnecting = true;
    // The pause doubles after each failed attempt up to maxReconnectDelay: with 1 s and 60 s it
    // runs 1, 2, 4, 8, 16, 32, 60, 60 seconds.
    auto delay = _settings.reconnectDelay;
    while (self && _opened && generation == _generation && !_connected) {
        // The pause ends early when an operation is waiting for the connection.
        const tolvane::Completion<void> wake;
        // Published so that ensureConnected and disconnectFromServer can end the pause early; a
        // fresh completion is made for each pause.
        _reconnectWake = wake;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [wake] { wake.complete(); });
        timer.start(delay);
        co_await wake.takeResult();
        timer.stop();
        if (!self)
            co_return;
        _reconnectWake.reset();
        // A disconnect during the pause ends the loop here without another attempt.
        if (!_opened || generation != _generation)
            break;
        const tolvane::Completion<void> attempt;
        // Published so that operations waiting in ensureConnected share this attempt's outcome.
        _attempt = attempt;
        try {
            co_await establish();
            if (!self)
                co_return;
            // A disconnect that happened during the sign-in fails the waiting operations instead
            // of installing the connection.
            if (!_opened || generation != _generation) {
                dropConnection();
                attempt.fail(std::make_exception_ptr(
                    ImapConnectionError(QStringLiteral("Connection closed."))));
                break;
            }
            _connected = true;
            _lastFailure.clear();
            // _connected is set and _attempt cleared before completing, so waiters that resume
            // find the connection usable.
            _attempt.reset();
            _reconnecting = false;
            attempt.complete();
            Q_EMIT connectionReestablished();
            if (self && _watching) {
                // The watch is restarted under a new watch generation, so an earlier watch loop's
                // generation no longer matches.
                const quint64 watch = ++_watchGeneration;
                tolvane::spawn(watchLoop(watch),
                               QStringLiteral("watching %1").arg(_settings.label));
            }
            co_return;
        } catch (...) {
            if (!self)
                co_return;
            // The failure text is kept for the errors that later operations throw while no
            // connection exists.
            _lastFailure = tolvane::describeException(std::current_exception());
            tolvane::logFailure(QStringLiteral("reconnecting %1").arg(_settings.label),
                                _lastFailure);
            _attempt.reset();
            attempt.fail(std::current_exception());
        }
        delay = std::min(delay * 2, _settings.maxReconnectDelay);
    }
    if (self)
        _reconnecting = false;
}

QCoro::Task<void> MailClient::ensureConnected()
{
    if (isConnected())
        co_return;
    // Before connectToServer, or after disconnectFromServer, there is nothing to wait for.
    if (!_opened)
        throw ImapConnectionError(_lastFailure.isEmpty() ? QStringLiteral("Connection not open.")
                                                         : _lastFailure);
    // During a pause, waking it starts the next attempt without waiting out the delay.
    if (!_attempt && _reconnectWake)
        _reconnectWake->complete(); // start the next attempt now
    if (!_attempt)
        throw ImapConnectionError(_lastFailure.isEmpty() ? QStringLiteral("Connection lost.")
                                                         : _lastFailure);
    // Copied before awaiting, because the reconnect loop resets _attempt when the attempt ends.
    const tolvane::Completion<void> attempt = *_attempt;
    co_await attempt.result();
    // Checked again because the attempt may have finished without leaving the client connected.
    if (!isConnected())
        throw ImapConnectionError(_lastFailure.isEmpty() ? QStringLiteral("Connection lost.")
                                                         : _lastFailure);
}

QCoro::Task<imap::AsyncLock::Guard> MailClient::beginOperation()
{
    // The lock is taken before the connection is awaited, so operations run one at a time in call
    // order even when they all wait for a reconnect.
    auto awaiter = _operationLock.acquire();
    imap::AsyncLock::Guard guard = co_await awaiter;
    co_await ensureConnected();
    // The caller holds the lock until its guard is destroyed, typically at the end of the
    // operation's coroutine.
    co_return guard;
}

// --- mailboxes --------------------------------------------------------------------------------

QCoro::Task<void> MailClient::listLocked()
{
    // Requires the operation lock to be held, as with every Locked method.
    const std::vector<imap::ListEntry> entries = co_await imap::list(connection());
    QList<Mailbox> mailboxes;
    mailboxes.reserve(qsizetype(entries.size()));
    for (const imap::ListEntry &entry : entries) {
        MailboxFlags flags;
        // Attributes with no matching flag are skipped.
        for (const QByteArray &attribute : entry.attributes)
            if (auto flag = mailboxFlagForAttribute(QString::fromUtf8(attribute)))
                flags |= *flag;
        // Only the exact name "INBOX" gets the flag here, whatever its attributes say.
        if (entry.encodedName == "INBOX")
            flags |= MailboxFlag::inbox;
        std::optional<QChar> delimiter;
        // A zero delimiter, as for a flat hierarchy, leaves the mailbox without one.
        if (entry.delimiter)
            delimiter = QChar(uchar(entry.delimiter));
        mailboxes.append(
            Mailbox::fromEncodedPath(QString::fromUtf8(entry.encodedName), delimiter, flags));
    }
    // Replaces the whole list, so mailboxes that have vanished from the server are forgotten.
    _mailboxes = std::move(mailboxes);
    _listed = true;
}

Mailbox MailClient::inboxMailbox() const
{
    return mailboxWithFlag(MailboxFlag::inbox)
        .value_or(
            Mailbox::fromEncodedPath(QStringLiteral("INBOX"), std::nullopt, MailboxFlag::inbox));
}

QCoro::Task<QList<Mailbox>> MailClient::listMailboxes()
{
    auto guard = co_await beginOperation();
    co_await listLocked();
    // A copy: g++ 12 moves from a member named in co_return.
    QList<Mailbox> mailboxes = _mailboxes;
    co_return mailboxes;
}

std::optional<Mailbox> MailClient::mailboxWithFlag(MailboxFlag flag) const
{
    // Returns the first match in the server's order, so when several mailboxes bear a flag the
    // earliest listed wins.
    for (const Mailbox &mailbox : _mailboxes)
        if (mailbox.hasFlag(flag))
            return mailbox;
    return std::nullopt;
}

QCoro::Task<Mailbox> MailClient::selectLocked(const Mailbox &mailbox)
{
    // A SELECT that fails leaves no mailbox selected (RFC 3501 6.3.1).
    if (_selected)
        _previousSelection = std::exchange(_selected, std::nullopt);
    // Copied because the caller's reference may point at _selected or _previousSelection, which
    // change above and below.
    const Mailbox wanted = mailbox;
    const imap::SelectResult state =
        co_await imap::select(connection(), wanted.encodedPath.toUtf8(), condstore());
    Mailbox selected = wanted;
    selected.uidValidity = state.uidValidity;
    selected.uidNext = state.uidNext;
    selected.messageCount = state.exists;
    selected.highestModSequence = state.highestModSequence;
    // _selected is set only after a successful SELECT; on failure it stays empty and the old
    // selection is left in _previousSelection.
    _selected = selected;
    co_return selected;
}

QCoro::Task<void> MailClient::ensureSelectedLocked(const Mailbox &mailbox)
{
    // Only the encoded path is compared, so counters stored on the argument play no part.
    if (_selected && _selected->encodedPath == mailbox.encodedPath)
        co_return;
    co_await selectLocked(mailbox);
}

QCoro::Task<Mailbox> MailClient::selectMailbox(const Mailbox &mailbox)
{
    auto guard = co_await beginOperation();
    co_return co_await selectLocked(mailbox);
}

QCoro::Task<Mailbox> MailClient::selectInbox()
{
    auto guard = co_await beginOperation();
    // Lists once per client, so that inboxMailbox can use the server's inbox flag rather than only
    // the fallback name.
    if (!_listed)
        co_await listLocked();
    co_return co_await selectLocked(inboxMailbox());
}

} // namespace mail
