#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

#include "base/async.h"

class QSslSocket;

namespace mail::imap {

// The byte stream under a connection. The real one is a TLS-capable socket; tests put a scripted
// fake in its place. Only the connection reads it.
class Transport : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the stream; with `tls` the handshake runs from the first byte. Throws
    // ImapConnectionError on failure.
    virtual QCoro::Task<void> open(const QString &host, quint16 port, bool tls) = 0;
    // Upgrades an open plain stream to TLS (after STARTTLS). Throws ImapConnectionError.
    virtual QCoro::Task<void> startTls() = 0;
    virtual void write(const QByteArray &bytes) = 0;
    virtual QByteArray readAll() = 0;
    // Drops the stream at once; no further signals.
    virtual void close() = 0;
    virtual bool isEncrypted() const = 0;

Q_SIGNALS:
    void readyRead();
    // The peer closed the stream or it failed; `reason` is a sentence starting with "Connection".
    void closed(const QString &reason);
};

using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// QSslSocket with certificate verification against the system store plus `extraCaCertificates`
// (tests add their own CA that way; there is deliberately no way to skip verification).
class SslTransport final : public Transport
{
    Q_OBJECT
public:
    explicit SslTransport(QList<QSslCertificate> extraCaCertificates = {},
                          QObject *parent = nullptr);
    ~SslTransport() override;

    QCoro::Task<void> open(const QString &host, quint16 port, bool tls) override;
    QCoro::Task<void> startTls() override;
    void write(const QByteArray &bytes) override;
    QByteArray readAll() override;
    void close() override;
    bool isEncrypted() const override;

private:
    QString describe(const QString &what) const;
    QCoro::Task<void> awaitHandshake(QString failurePrefix);
    QString certificateFailure(const QList<QSslError> &errors) const;

    QSslSocket *_socket;
    tolvane::Completion<bool> *_pending = nullptr; // the open or upgrade in progress
    QString _failure;
    bool _opened = false;
    QString _host;
    quint16 _port = 0;
    bool _closed = false;
};

} // namespace mail::imap
