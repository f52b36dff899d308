#pragma once

#include "mail/net/line_splitter.h"
#include "mail/net/security.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QSslSocket;

namespace mail::net {

// The longest line a LineSocket accepts unless told otherwise (line ends not counted).
inline constexpr qsizetype defaultMaxLineLength = 4 << 20;

// Ends one wait: wake() from a signal handler, or the time limit. Not copyable; destroying it
// while a coroutine waits leaves that coroutine suspended for good (it is never resumed into a
// destroyed owner).
class WakeUp
{
public:
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp &) = delete;
    WakeUp &operator=(const WakeUp &) = delete;

    // True when woken, false when `limit` passed first. One waiter at a time.
    QCoro::Task<bool> wait(std::chrono::milliseconds limit);
    void wake();

    struct State;

private:
    std::shared_ptr<State> _state;
    QTimer *_timer; // deleted later: the wait it ends may destroy this object's owner
};

// A TCP connection that speaks in lines (SMTP, POP3), TLS from the start or after an upgrade.
//
// Certificates are verified against the system store plus `extraCaCertificates` (tests add their
// own CA that way); there is deliberately no way to skip verification. The owner alone reads:
// each read of the socket is handed over as the complete lines it finished (line ends removed,
// a partial last line kept for the next read). A line longer than the limit of
// setMaxLineLength() drops the connection (closed() tells why). Failures are texts that start
// with "Connection".
class LineSocket : public QObject
{
    Q_OBJECT
public:
    explicit LineSocket(QList<QSslCertificate> extraCaCertificates = {}, QObject *parent = nullptr);
    ~LineSocket() override;

    // Connects within `limit`; none on success, else the failure text.
    QCoro::Task<std::optional<QString>> open(const QString &host, quint16 port, bool tls,
                                             std::chrono::milliseconds limit);
    // Upgrades the open plain connection to TLS. Lines the server sent ahead of the handshake
    // are thrown away: only what arrives encrypted may be trusted.
    QCoro::Task<std::optional<QString>> startTls(std::chrono::milliseconds limit);

    // Applies to lines not yet complete as well.
    void setMaxLineLength(qsizetype limit) { _splitter.setMaxLineLength(limit); }

    void write(const QByteArray &bytes);
    // Drops the connection at once; emits nothing afterwards. An open in progress fails.
    void close();

    bool isOpen() const { return _opened && !_closed; }
    bool isEncrypted() const;
    QString peer() const { return QStringLiteral("%1:%2").arg(_host).arg(_port); }

Q_SIGNALS:
    // The complete lines of one read, in order.
    void linesReceived(const QList<QByteArray> &lines);
    // The server closed the connection, it failed, or it was dropped for a line over the
    // limit (not after close()).
    void closed(const QString &reason);

private:
    QCoro::Task<std::optional<QString>> awaitHandshake(std::chrono::milliseconds limit);
    void onReadyRead();
    // The connection failed or the server closed it: ends a handshake, or reports `reason` once.
    void onGone(const QString &reason);
    void finishHandshake(std::optional<QString> failure);
    QString describe(const QString &what) const;

    QSslSocket *_socket;
    LineSplitter _splitter{defaultMaxLineLength};
    QString _host;
    quint16 _port = 0;
    bool _opened = false;
    bool _closed = false;
    bool _handshaking = false;
    std::optional<QString> _handshakeFailure;
    QString _certificateFailure;
    WakeUp _handshakeDone;
};

// Owns a LineSocket and, on release, closes it and deletes it from the event loop: the last
// line a socket delivers may resume work that ends its owner, while the socket is still inside
// its own signal.
struct LineSocketDeleter
{
    void operator()(LineSocket *socket) const;
};
using LineSocketPtr = std::unique_ptr<LineSocket, LineSocketDeleter>;

} // namespace mail::net
