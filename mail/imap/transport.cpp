/*
 * SslTransport adapts a QSslSocket to the Transport interface by turning the socket's signals into
 * awaited results and `closed` notifications. open and startTls each start a connection or
 * handshake and then wait in awaitHandshake on a Completion that `_pending` points at; the socket
 * handlers complete it with true on success and false on any disconnect or error, keeping the
 * failure text in `_failure`. `_opened` decides whether readyRead is forwarded and whether a later
 * drop counts as a closure. `_closed` makes sure `closed` is emitted at most once and that writes
 * stop.
 */
#include "mail/imap/transport.h"

#include "mail/imap/errors.h"
#include "mail/net/tls.h"

#include <QSslSocket>

namespace mail::imap {

SslTransport::SslTransport(QList<QSslCertificate> extraCaCertificates, QObject *parent)
    : Transport(parent), _socket(new QSslSocket(this))
{
    net::applyVerifiedTls(*_socket, extraCaCertificates);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A read buffer size of 0 lets Qt buffer without limit, so bytes that arrive while readyRead
    // is held back stay available to readAll.
    _socket->setReadBufferSize(0);
    connect(_socket, &QSslSocket::readyRead, this, [this] {
        // Held back until a handshake has finished; during a STARTTLS upgrade `_opened` is false,
        // so the reader is not woken mid-handshake.
        if (_opened)
            Q_EMIT readyRead();
    });
    connect(_socket, &QSslSocket::connected, this, [this] {
        // After connectToHostEncrypted the socket is already in client mode when `connected`
        // fires, so the wait goes on until `encrypted`.
        if (_pending && _socket->mode() == QSslSocket::UnencryptedMode)
            _pending->complete(true);
    });
    connect(_socket, &QSslSocket::encrypted, this, [this] {
        if (_pending)
            _pending->complete(true);
    });
    connect(_socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { _failure = certificateFailure(errors); });
    connect(_socket, &QSslSocket::disconnected, this, [this] {
        if (_pending) {
            // An earlier message, such as a certificate failure, wins over the generic socket
            // error.
            if (_failure.isEmpty())
                _failure = describe(QStringLiteral("failed"));
            _pending->complete(false);
        } else if (_opened && !_closed) {
            _closed = true;
            Q_EMIT closed(QStringLiteral("Connection closed by the server."));
        }
    });
    connect(_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (_pending) {
            if (_failure.isEmpty())
                _failure = describe(QStringLiteral("failed"));
            _pending->complete(false);
            return;
        }
        // Drops before opening with nothing pending are ignored. `_closed` stops a second `closed`
        // signal when both disconnected and errorOccurred fire.
        if (!_opened || _closed)
            return;
        _closed = true;
        if (error == QAbstractSocket::RemoteHostClosedError)
            Q_EMIT closed(QStringLiteral("Connection closed by the server."));
        else
            Q_EMIT closed(describe(QStringLiteral("lost")));
    });
}

SslTransport::~SslTransport()
{
    // With `_closed` set, any disconnect the socket signals while being destroyed emits no
    // `closed` unless a handshake is pending.
    _closed = true;
}

QString SslTransport::describe(const QString &what) const
{
    // Gives, for example, "Connection to host:993 failed: " followed by the socket's own error
    // text.
    return QStringLiteral("Connection to %1:%2 %3: %4")
        .arg(_host)
        .arg(_port)
        .arg(what, _socket->errorString());
}

QString SslTransport::certificateFailure(const QList<QSslError> &errors) const
{
    QStringList texts;
    for (const QSslError &e : errors)
        texts << e.errorString();
    return QStringLiteral(
               "Connection to %1:%2 failed: the server's certificate was not accepted (%3).")
        .arg(_host)
        .arg(_port)
        .arg(texts.join(QStringLiteral("; ")));
}

// Waits for `connected`/`encrypted` or a failure; close() during the wait fails it too.
QCoro::Task<void> SslTransport::awaitHandshake(QString failurePrefix)
{
    tolvane::Completion<bool> done;
    // `_pending` points at this frame's Completion only while it is awaited and is reset right
    // after.
    _pending = &done;
    // Clears the failure text so a message from an earlier attempt is not reused.
    _failure.clear();
    const bool ok = co_await done.takeResult();
    _pending = nullptr;
    if (!ok) {
        // `_closed` is set before abort so the signals abort causes emit no `closed`.
        _closed = true;
        _socket->abort();
        throw ImapConnectionError(_failure.isEmpty() ? describe(failurePrefix) : _failure);
    }
    // From here readyRead is forwarded and drops are reported.
    _opened = true;
}

QCoro::Task<void> SslTransport::open(const QString &host, quint16 port, bool tls)
{
    _host = host;
    _port = port;
    if (tls)
        _socket->connectToHostEncrypted(host, port);
    else
        _socket->connectToHost(host, port);
    co_await awaitHandshake(QStringLiteral("failed"));
}

QCoro::Task<void> SslTransport::startTls()
{
    // Stops forwarding readyRead until the upgrade's handshake succeeds.
    _opened = false;
    _socket->startClientEncryption();
    co_await awaitHandshake(QStringLiteral("failed during the TLS upgrade"));
}

void SslTransport::write(const QByteArray &bytes)
{
    if (!_closed)
        _socket->write(bytes);
}

QByteArray SslTransport::readAll()
{
    return _socket->readAll();
}

void SslTransport::close()
{
    _closed = true;
    // Fails a pending open or upgrade with this text; awaitHandshake then throws it as
    // ImapConnectionError.
    if (_pending) {
        _failure =
            QStringLiteral("Connection to %1:%2 closed before it was ready.").arg(_host).arg(_port);
        _pending->complete(false);
    }
    _socket->abort();
}

bool SslTransport::isEncrypted() const
{
    return _socket->isEncrypted();
}

} // namespace mail::imap
