/*
 * Implements WakeUp, a one-shot wait that ends either through wake() or through a single-shot
 * timer, and LineSocket, which wraps a QSslSocket and turns its reads into complete lines with a
 * LineSplitter. open() and startTls() both end in awaitHandshake(), which suspends on a WakeUp
 * until a socket signal calls finishHandshake() or the limit passes. The flags _opened, _closed
 * and _handshaking decide which signal handlers act. Reads are handed over only while the socket
 * is open, and onGone() either ends a handshake or emits closed() once.
 */
#include "mail/net/line_socket.h"

#include "base/async.h"
#include "mail/net/tls.h"

#include <QSslSocket>

namespace mail::net {

// Shared through a shared_ptr with the timer's lambda, so that lambda never refers to the WakeUp
// object itself.
struct WakeUp::State
{
    std::optional<tolvane::Completion<bool>> pending;

    // pending is reset before complete() runs. If completing resumes the waiter and it waits again
    // at once, its new pending completion is not wiped. A second settle, such as a timeout after a
    // wake, finds nothing and does nothing.
    void settle(bool woken)
    {
        if (!pending)
            return;
        const tolvane::Completion<bool> done = *pending;
        pending.reset();
        done.complete(woken);
    }
};

// The timer has no parent and is its own connection context, so the timeout connection ends with
// it.
WakeUp::WakeUp() : _state(std::make_shared<State>()), _timer(new QTimer)
{
    _timer->setSingleShot(true);
    QObject::connect(_timer, &QTimer::timeout, _timer, [state = _state] { state->settle(false); });
}

// stop() keeps a pending timeout from settling after the owner is gone. deleteLater() rather than
// delete, because the timeout this timer delivers may be what destroys the owner.
WakeUp::~WakeUp()
{
    _timer->stop();
    _timer->deleteLater();
}

QCoro::Task<bool> WakeUp::wait(std::chrono::milliseconds limit)
{
    const tolvane::Completion<bool> done;
    _state->pending = done;
    _timer->start(limit);
    co_return co_await done.result();
}

// The timer is stopped first, so a timeout cannot settle false after the wake. With no wait
// pending, nothing is resumed.
void WakeUp::wake()
{
    _timer->stop();
    _state->settle(true);
}

// The TLS set-up must be in place before any connect. connected fires for plain and encrypted
// connects alike, but only a plain one (UnencryptedMode) ends the handshake there; a TLS connect
// waits for encrypted. sslErrors only records its text. The handshake then fails through
// errorOccurred or disconnected, where onGone prefers this text to the generic one.
LineSocket::LineSocket(QList<QSslCertificate> extraCaCertificates, QObject *parent)
    : QObject(parent), _socket(new QSslSocket(this))
{
    applyVerifiedTls(*_socket, extraCaCertificates);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    connect(_socket, &QSslSocket::readyRead, this, &LineSocket::onReadyRead);
    connect(_socket, &QSslSocket::connected, this, [this] {
        if (_handshaking && _socket->mode() == QSslSocket::UnencryptedMode)
            finishHandshake(std::nullopt);
    });
    connect(_socket, &QSslSocket::encrypted, this, [this] {
        if (_handshaking)
            finishHandshake(std::nullopt);
    });
    connect(_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts << error.errorString();
        _certificateFailure =
            QStringLiteral(
                "Connection to %1 failed: the server's certificate was not accepted (%2).")
                .arg(peer(), texts.join(QStringLiteral("; ")));
    });
    connect(_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        onGone(error == QAbstractSocket::RemoteHostClosedError
                   ? QStringLiteral("Connection closed by the server.")
                   : describe(QStringLiteral("lost")));
    });
    connect(_socket, &QSslSocket::disconnected, this,
            [this] { onGone(QStringLiteral("Connection closed by the server.")); });
}

// Disconnecting first keeps the signals abort() raises from reaching handlers of an object being
// destroyed.
LineSocket::~LineSocket()
{
    _closed = true;
    _socket->disconnect(this);
    _socket->abort();
}

// For example: "Connection to host:995 lost: " followed by the socket's own error text.
QString LineSocket::describe(const QString &what) const
{
    return QStringLiteral("Connection to %1 %2: %3").arg(peer(), what, _socket->errorString());
}

bool LineSocket::isEncrypted() const
{
    return _socket->isEncrypted();
}

// _handshaking is cleared before waking, so signals arriving while the waiter resumes no longer
// count as handshake events.
void LineSocket::finishHandshake(std::optional<QString> failure)
{
    _handshaking = false;
    _handshakeFailure = std::move(failure);
    _handshakeDone.wake();
}

// Earlier failures are cleared first. For example, a 15000 ms limit that passes gives "timed out
// after 15 seconds". On any failure the socket is aborted and marked closed, so the signals that
// follow from onGone emit nothing.
QCoro::Task<std::optional<QString>> LineSocket::awaitHandshake(std::chrono::milliseconds limit)
{
    _handshaking = true;
    _handshakeFailure.reset();
    _certificateFailure.clear();
    const bool finished = co_await _handshakeDone.wait(limit);
    if (!finished) {
        _handshaking = false;
        _handshakeFailure = QStringLiteral("Connection to %1 timed out after %2 seconds.")
                                .arg(peer())
                                .arg(double(limit.count()) / 1000.0);
    }
    if (_handshakeFailure) {
        _closed = true;
        _socket->abort();
        co_return _handshakeFailure;
    }
    _opened = true;
    co_return std::nullopt;
}

// Resetting both flags lets one LineSocket be opened again. Host and port are stored first, so
// peer() names them in failure texts.
QCoro::Task<std::optional<QString>> LineSocket::open(const QString &host, quint16 port, bool tls,
                                                     std::chrono::milliseconds limit)
{
    _host = host;
    _port = port;
    _closed = false;
    _opened = false;
    if (tls)
        _socket->connectToHostEncrypted(host, port);
    else
        _socket->connectToHost(host, port);
    co_return co_await awaitHandshake(limit);
}

// _opened is false during the upgrade, so onReadyRead and onGone ignore the socket until
// awaitHandshake sets it again. clear() also lifts an earlier refusal by the splitter.
QCoro::Task<std::optional<QString>> LineSocket::startTls(std::chrono::milliseconds limit)
{
    if (!isOpen())
        co_return QStringLiteral("Connection to %1 is not open.").arg(peer());
    // Plain text that arrived before the upgrade could have been injected by anyone on the
    // path; nothing of it may be read as the encrypted server's words.
    _splitter.clear();
    _socket->readAll();
    _opened = false;
    _socket->startClientEncryption();
    co_return co_await awaitHandshake(limit);
}

// Bytes written while the socket is not open are dropped without notice.
void LineSocket::write(const QByteArray &bytes)
{
    if (isOpen())
        _socket->write(bytes);
}

// wasClosed keeps a second close() from aborting again. An open or upgrade in progress ends with
// this failure text, which awaitHandshake returns.
void LineSocket::close()
{
    const bool wasClosed = _closed;
    _closed = true;
    if (_handshaking)
        finishHandshake(QStringLiteral("Connection to %1 closed before it was ready.").arg(peer()));
    if (!wasClosed)
        _socket->abort();
}

// Remote close raises both errorOccurred and disconnected, so this can run twice. Setting _closed
// before emitting makes closed() fire only once.
void LineSocket::onGone(const QString &reason)
{
    if (_handshaking) {
        finishHandshake(_certificateFailure.isEmpty() ? describe(QStringLiteral("failed"))
                                                      : _certificateFailure);
        return;
    }
    if (!_opened || _closed)
        return;
    // Whatever the server sent before it went away is still handed over first.
    onReadyRead();
    if (_closed) // a line over the limit, or the owner closed on one of the last lines
        return;
    _closed = true;
    Q_EMIT closed(reason);
}

// Lines before an over-long one are still emitted first. If the owner closed the connection while
// handling them, the overflow is not reported. With the default limit, 4 << 20 = 4194304 bytes.
void LineSocket::onReadyRead()
{
    if (!_opened || _closed)
        return;
    const QByteArray bytes = _socket->readAll();
    if (bytes.isEmpty())
        return;
    QList<QByteArray> lines;
    const bool withinLimit = _splitter.feed(bytes, lines);
    if (!lines.isEmpty())
        Q_EMIT linesReceived(lines);
    // The lines may have ended the owner's interest in this connection.
    if (withinLimit || _closed)
        return;
    _closed = true;
    _socket->abort();
    Q_EMIT closed(QStringLiteral("Connection to %1 dropped: the server sent a line longer than "
                                 "%2 bytes.")
                      .arg(peer())
                      .arg(_splitter.maxLineLength()));
}

// disconnect() first removes every connection, so owner handlers no longer run. close() then fails
// any pending handshake and aborts. deleteLater() defers deletion past a signal of this socket
// that may still be on the stack.
void LineSocketDeleter::operator()(LineSocket *socket) const
{
    socket->disconnect();
    socket->close();
    socket->deleteLater();
}

} // namespace mail::net
