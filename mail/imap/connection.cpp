/*
 * Implements the connection: a single reader turns transport bytes into responses and dispatch()
 * routes each to the greeting waiter, the current command's Pending, the IDLE wake or the signals.
 * execute() and idle() take the AsyncLock, set _current, write the command and await its tagged
 * completion; close() fails every waiter and is reached from timers, transport loss and parse
 * errors. Waiters are resumed synchronously, so any callback may delete the object, which is why
 * QPointer checks follow each completion.
 */
#include "mail/imap/connection.h"

#include "base/log.h"
#include "mail/imap/errors.h"

namespace mail::imap {

namespace {

QString commandName(const Command &command)
{
    return QString::fromLatin1(command.name());
}

std::exception_ptr connectionError(const QString &reason)
{
    return std::make_exception_ptr(ImapConnectionError(reason));
}

} // namespace

Connection::Connection(ConnectionSettings settings, std::unique_ptr<Transport> transport,
                       QObject *parent)
    : QObject(parent), _settings(std::move(settings)), _transport(std::move(transport))
{
    // The unique_ptr owns the transport; clearing the QObject parent keeps Qt from deleting it a
    // second time.
    _transport->setParent(nullptr);
    connect(_transport.get(), &Transport::readyRead, this, &Connection::onReadyRead);
    connect(_transport.get(), &Transport::closed, this,
            [this](const QString &reason) { close(reason); });
    // The response timer is armed after each write and restarted by each new byte in
    // onReadyRead().
    _responseTimer.setSingleShot(true);
    connect(&_responseTimer, &QTimer::timeout, this, [this] {
        close(QStringLiteral("Connection timed out: %1 did not answer within %2 s.")
                  .arg(_settings.host)
                  .arg(std::chrono::duration_cast<std::chrono::seconds>(_settings.responseTimeout)
                           .count()));
    });
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, [this] {
        close(QStringLiteral("Connection to %1:%2 timed out after %3 s.")
                  .arg(_settings.host)
                  .arg(_settings.port)
                  .arg(std::chrono::duration_cast<std::chrono::seconds>(_settings.connectTimeout)
                           .count()));
    });
    // An idling connection steps aside as soon as a command is waiting for it.
    _lock.onContention = [this] {
        if (_idleWake)
            _idleWake->complete(IdleEnd::Preempted);
    };
}

Connection::~Connection()
{
    // Cleared so the lock cannot call back into a dying object; the close here sets the state
    // directly, so no waiter is failed and closed() is not emitted.
    _lock.onContention = nullptr;
    if (_state != State::Closed) {
        _state = State::Closed;
        _closeReason = QStringLiteral("Connection closed.");
        _transport->close();
    }
}

bool Connection::hasCapability(const char *name) const
{
    // Capabilities are stored uppercase, so `name` must be given in uppercase.
    return _capabilities.contains(QByteArray(name));
}

void Connection::setCapabilities(const std::vector<Value> &atoms)
{
    _capabilities.clear();
    for (const Value &atom : atoms)
        if (!atom.text.isEmpty())
            _capabilities.insert(atom.text.toUpper());
}

QCoro::Task<void> Connection::open()
{
    // open() runs once; a second call, even after a failed open, throws.
    if (_state != State::New)
        throw ImapConnectionError(QStringLiteral("Connection was already used."));
    _state = State::Opening;
    // The connect deadline covers the whole of open(), including the greeting and any STARTTLS.
    _deadline.start(_settings.connectTimeout);
    QPointer<Connection> self(this);
    const bool tls = _settings.security == Security::Tls;
    try {
        co_await _transport->open(_settings.host, _settings.port, tls);
    } catch (...) {
        // A reason already set by close(), such as the deadline's, is kept over the transport's
        // exception text.
        if (self)
            close(_closeReason.isEmpty() ? tolvane::describeException(std::current_exception())
                                         : _closeReason);
        throw;
    }
    // The deadline or a transport close may have fired during the handshake.
    if (!self || _state == State::Closed)
        throw ImapConnectionError(self ? _closeReason : QStringLiteral("Connection closed."));

    // Created before reading so dispatch() hands the first untagged response to it.
    _greeting.emplace();
    onReadyRead(); // bytes may have arrived together with the handshake
    const Response greeting = co_await _greeting->takeResult();
    if (greeting.status == Status::Bye) {
        close(QStringLiteral("Connection refused by the server: %1").arg(greeting.statusText()));
        throw ImapConnectionError(_closeReason);
    }
    if (greeting.status != Status::Ok && greeting.status != Status::Preauth) {
        close(QStringLiteral("Connection dropped: the server's greeting was not understood."));
        throw ImapConnectionError(_closeReason);
    }
    _preauth = greeting.status == Status::Preauth;
    _state = State::Ready;
    // A CAPABILITY code in the greeting saves a round trip; otherwise the command is sent.
    if (greeting.code.is("CAPABILITY"))
        setCapabilities(greeting.code.arguments);
    else
        co_await refreshCapabilities();

    // After PREAUTH the session is already authenticated, so no STARTTLS is attempted.
    const bool wantTls = !_transport->isEncrypted() && !_preauth;
    if (wantTls && _settings.security == Security::StartTls && !hasCapability("STARTTLS")) {
        close(QStringLiteral("Connection not secured: the server does not offer STARTTLS."));
        throw ImapError(
            QStringLiteral("The server %1 does not offer STARTTLS, so Tolvane did not sign in "
                           "over an unencrypted connection.")
                .arg(_settings.host));
    }
    // When offered, STARTTLS is used by every setting that did not open with TLS, not only
    // StartTls.
    if (wantTls && _settings.security != Security::Tls && hasCapability("STARTTLS"))
        co_await upgradeToTls();
    if (self)
        _deadline.stop();
}

QCoro::Task<void> Connection::refreshCapabilities()
{
    const CommandResult result = co_await execute(Command("CAPABILITY"));
    for (const Response &r : result.untagged)
        if (r.isUntagged("CAPABILITY"))
            setCapabilities(r.data);
}

QCoro::Task<void> Connection::upgradeToTls()
{
    co_await execute(Command("STARTTLS"));
    // Anything the server sent before the handshake must not be read as protected data.
    _reader.clear();
    co_await _transport->startTls();
    // Capabilities are asked for again since the server may list different ones once encrypted.
    co_await refreshCapabilities();
}

void Connection::write(const QByteArray &bytes)
{
    _transport->write(bytes);
}

void Connection::armResponseTimer()
{
    _responseTimer.start(_settings.responseTimeout);
}

void Connection::disarmResponseTimer()
{
    _responseTimer.stop();
}

QCoro::Task<void> Connection::sendCommand(const Command &command,
                                          const std::shared_ptr<Pending> &pending)
{
    // Literals are sent non-synchronizing ({n+}) with LITERAL+ for any size, or with LITERAL- up
    // to 4096 bytes; otherwise the text so far is flushed and the server's "+" awaited.
    const bool literalPlus = hasCapability("LITERAL+");
    const bool literalMinus = hasCapability("LITERAL-");
    QByteArray out = pending->tag + ' ';
    for (const Command::Piece &piece : command.pieces()) {
        if (!piece.literal) {
            out += piece.bytes;
            continue;
        }
        const QByteArray size = QByteArray::number(piece.bytes.size());
        if (literalPlus || (literalMinus && piece.bytes.size() <= 4096)) {
            out += '{' + size + "+}\r\n";
            out += piece.bytes;
            continue;
        }
        // Example: a 5000-byte literal under LITERAL- only writes "...{5000}\r\n" here and sends
        // its bytes once the continuation completes with true.
        out += '{' + size + "}\r\n";
        pending->continuation.emplace();
        write(out);
        out.clear();
        armResponseTimer();
        const bool go = co_await pending->continuation->takeResult();
        if (!go)
            co_return; // the server answered with the tag instead (NO/BAD)
        out += piece.bytes;
    }
    out += "\r\n";
    write(out);
    armResponseTimer();
}

QCoro::Task<CommandResult> Connection::execute(Command command)
{
    if (_state == State::Closed)
        throw ImapConnectionError(_closeReason);
    // The state is checked again after the lock wait, since close() may have run meanwhile; the
    // guard releases the lock when the coroutine ends, on return or throw.
    AsyncLock::Guard guard = co_await _lock.acquire();
    if (_state == State::Closed)
        throw ImapConnectionError(_closeReason);
    auto pending = std::make_shared<Pending>();
    // Tags count up per connection: A1, A2, and so on; dispatch() matches the tagged reply against
    // _current's tag.
    pending->tag = 'A' + QByteArray::number(_nextTag++);
    pending->onContinuation = command.onContinuation;
    pending->consume = command.consume;
    // _current is set before writing so a fast reply already finds its Pending.
    _current = pending;
    co_await sendCommand(command, pending);
    Response tagged = co_await pending->done.takeResult();
    // NO and BAD both throw, carrying the tagged response.
    if (tagged.status != Status::Ok) {
        throw ImapCommandError(
            QStringLiteral("%1 failed: %2").arg(commandName(command), tagged.statusText()),
            std::move(tagged));
    }
    co_return CommandResult{std::move(tagged), std::move(pending->untagged)};
}

QCoro::Task<IdleEnd> Connection::idle(std::chrono::milliseconds renewal)
{
    if (_state == State::Closed)
        throw ImapConnectionError(_closeReason);
    AsyncLock::Guard guard = co_await _lock.acquire();
    if (_state == State::Closed)
        throw ImapConnectionError(_closeReason);
    // A command already queued wins: no IDLE is sent at all.
    if (_lock.hasWaiters())
        co_return IdleEnd::Preempted;
    auto pending = std::make_shared<Pending>();
    pending->tag = 'A' + QByteArray::number(_nextTag++);
    pending->continuation.emplace();
    _current = pending;
    // While _idleStarting, stopIdle() can only record the request, as no wake completion exists
    // yet.
    _idleStarting = true;
    _idleStopRequested = false;
    write(pending->tag + " IDLE\r\n");
    armResponseTimer();
    const bool idling = co_await pending->continuation->takeResult();
    _idleStarting = false;
    // The tag arrived instead of "+", so the server refused IDLE; its tagged response gives the
    // reason.
    if (!idling) {
        Response tagged = co_await pending->done.takeResult();
        throw ImapCommandError(QStringLiteral("IDLE failed: %1").arg(tagged.statusText()),
                               std::move(tagged));
    }
    // An idle server may stay silent for long, so the response timer stays off until DONE.
    disarmResponseTimer();

    // wake and the renewal timer live in this frame; _idleWake points at wake only until idle()
    // resumes from it.
    tolvane::Completion<IdleEnd> wake;
    _idleWake = &wake;
    QTimer renewalTimer;
    renewalTimer.setSingleShot(true);
    connect(&renewalTimer, &QTimer::timeout, this, [&wake] { wake.complete(IdleEnd::Renewal); });
    renewalTimer.start(renewal);
    // Asked to stop (or wanted by a command) before the server had confirmed the IDLE.
    if (_idleStopRequested)
        wake.complete(IdleEnd::Stopped);
    if (_lock.hasWaiters())
        wake.complete(IdleEnd::Preempted);
    IdleEnd end;
    try {
        end = co_await wake.takeResult();
    } catch (...) {
        // close() fails wake; the pointer must not outlive the local completion.
        _idleWake = nullptr;
        throw;
    }
    _idleWake = nullptr;
    renewalTimer.stop();
    // The first completion decides `end`; DONE then ends IDLE and the tagged reply is awaited
    // before the lock is released.
    write("DONE\r\n");
    armResponseTimer();
    co_await pending->done.takeResult();
    co_return end;
}

void Connection::stopIdle()
{
    // Before the server confirms IDLE the request is recorded for idle() to apply; while idling,
    // wake completes at once.
    if (_idleStarting)
        _idleStopRequested = true;
    if (_idleWake)
        _idleWake->complete(IdleEnd::Stopped);
}

void Connection::close(const QString &reason)
{
    // Runs once; the state is set first so re-entrant calls from resumed waiters return here.
    if (_state == State::Closed)
        return;
    _state = State::Closed;
    _closeReason = reason;
    _responseTimer.stop();
    _deadline.stop();
    _transport->close();
    // Each fail() resumes a coroutine directly, which may delete this object, so every step
    // rechecks self.
    QPointer<Connection> self(this);
    const auto error = connectionError(reason);
    if (_greeting)
        _greeting->fail(error);
    if (!self)
        return;
    // Taken out first so a resumed coroutine cannot see it; the continuation fails before done so
    // a command still sending stops.
    if (auto pending = std::exchange(_current, nullptr)) {
        if (pending->continuation)
            pending->continuation->fail(error);
        pending->done.fail(error);
    }
    if (!self)
        return;
    if (_idleWake)
        _idleWake->fail(error);
    if (!self)
        return;
    // Commands still waiting for the lock fail with the same error.
    _lock.failAll(error);
    if (!self)
        return;
    Q_EMIT closed(reason);
}

void Connection::onReadyRead()
{
    if (_state == State::Closed)
        return;
    const QByteArray bytes = _transport->readAll();
    if (!bytes.isEmpty()) {
        _reader.feed(bytes);
        // Only re-armed when a command waits, so bytes during IDLE do not start the timer.
        if (_responseTimer.isActive())
            armResponseTimer(); // the server is answering: the time-out counts from the last byte
    }
    QPointer<Connection> self(this);
    // Re-checked each turn since dispatch() may close or delete the connection.
    while (self && _state != State::Closed) {
        std::optional<QByteArray> raw;
        try {
            // A framing error leaves the stream out of step, so the whole connection is dropped.
            raw = _reader.next();
        } catch (const ParseError &e) {
            close(QStringLiteral("Connection dropped: the server sent an unreadable response (%1).")
                      .arg(QString::fromLatin1(e.what())));
            return;
        }
        if (!raw)
            return;
        Response response;
        try {
            response = parseResponse(*raw);
        } catch (const ParseError &e) {
            // One response we cannot read is skipped; the tag of a waiting command still ends it.
            tolvane::logLine(QStringLiteral("zerra: unreadable IMAP response from %1 skipped: %2")
                                 .arg(_settings.host, QString::fromLatin1(e.what())));
            // Example: an unreadable "A7 ..." while A7 waits becomes a BAD tagged response, so
            // execute() throws instead of hanging.
            if (_current && raw->startsWith(_current->tag + ' ')) {
                response = {};
                response.kind = Response::Kind::Tagged;
                response.tag = _current->tag;
                response.status = Status::Bad;
                response.text = "unreadable response";
            } else {
                continue;
            }
        }
        dispatch(std::move(response));
    }
}

void Connection::dispatch(Response &&response)
{
    // Until greeted, only an untagged response is accepted; a tagged or "+" reply first is a
    // protocol break.
    if (_greeting && !_greeting->isDone()) {
        if (response.kind == Response::Kind::Untagged) {
            _greeting->complete(std::move(response));
            return;
        }
        close(QStringLiteral("Connection dropped: the server did not greet."));
        return;
    }
    switch (response.kind) {
    case Response::Kind::Continuation: {
        auto pending = _current;
        if (!pending)
            return;
        // A "+" answers the literal or IDLE wait if one is open, else goes to the command's
        // onContinuation; with neither it is ignored.
        if (pending->continuation && !pending->continuation->isDone()) {
            pending->continuation->complete(true);
        } else if (pending->onContinuation) {
            // Authentication exchanges answer every challenge with one line.
            write(pending->onContinuation(response.text) + "\r\n");
            armResponseTimer();
        }
        return;
    }
    case Response::Kind::Untagged: {
        // consume() returning true keeps a response out of the result; with no command running it
        // is only signalled.
        if (_current && !(_current->consume && _current->consume(response)))
            _current->untagged.push_back(response);
        QPointer<Connection> self(this);
        if (response.number && response.name == "EXISTS")
            Q_EMIT exists(*response.number);
        else if (response.number && response.name == "EXPUNGE")
            Q_EMIT expunged(*response.number);
        if (!self)
            return;
        // Only numbered EXISTS or EXPUNGE end an IDLE; other untagged data such as FETCH does not.
        if (_idleWake && response.number &&
            (response.name == "EXISTS" || response.name == "EXPUNGE"))
            _idleWake->complete(IdleEnd::NewData);
        if (!self)
            return;
        Q_EMIT untagged(response);
        return;
    }
    case Response::Kind::Tagged: {
        if (!_current || response.tag != _current->tag) {
            tolvane::logLine(
                QStringLiteral("zerra: IMAP response for unknown tag %1 from %2 ignored")
                    .arg(QString::fromLatin1(response.tag), _settings.host));
            return;
        }
        // _current is cleared before completing, since the resumed command releases the lock and
        // the next one sets its own _current.
        auto pending = std::exchange(_current, nullptr);
        disarmResponseTimer();
        QPointer<Connection> self(this);
        // The continuation gets false first so a sendCommand() waiting on a literal returns before
        // done completes.
        if (pending->continuation && !pending->continuation->isDone())
            pending->continuation->complete(false);
        if (self)
            pending->done.complete(std::move(response));
        return;
    }
    }
}

} // namespace mail::imap
