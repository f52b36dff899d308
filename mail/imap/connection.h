#pragma once

#include "base/async.h"
#include "mail/imap/async_lock.h"
#include "mail/imap/command.h"
#include "mail/imap/parser/response_reader.h"
#include "mail/imap/transport.h"
#include "mail/net/security.h"

#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace mail::imap {

using Security = mail::net::Security;

struct ConnectionSettings
{
    QString host;
    quint16 port = 993;
    Security security = Security::Tls;
    QList<QSslCertificate> extraCaCertificates;
    std::chrono::milliseconds connectTimeout{20'000};
    std::chrono::milliseconds responseTimeout{30'000};
    QString label; // names the connection in log lines only
};

// Why an IDLE ended.
enum class IdleEnd : quint8 { Renewal, NewData, Preempted, Stopped };

// One IMAP connection with a single reader: only this class reads the socket. It frames and
// parses responses, completes the waiting command by its tag and publishes untagged data as
// signals. Commands run one at a time in call order; a command that finds an IDLE running ends
// it first. A server silent for the response time-out while a command waits is dropped, which
// fails every waiting command with ImapConnectionError. Delete it with deleteLater().
class Connection : public QObject
{
    Q_OBJECT
public:
    Connection(ConnectionSettings settings, std::unique_ptr<Transport> transport,
               QObject *parent = nullptr);
    ~Connection() override;

    // Connects, reads the greeting, learns the capabilities and negotiates TLS as the settings
    // ask (again CAPABILITY after STARTTLS). Not yet authenticated unless the server said PREAUTH.
    QCoro::Task<void> open();

    // Runs one command: waits its turn, sends it, returns when its tagged response arrives.
    // NO or BAD throws ImapCommandError; a lost connection ImapConnectionError.
    QCoro::Task<CommandResult> execute(Command command);

    // IDLE (RFC 2177) until `renewal` passes, EXISTS or EXPUNGE arrives, another command wants the
    // connection, or stopIdle() is called; then DONE. Returns at once with Preempted when a
    // command is already waiting.
    QCoro::Task<IdleEnd> idle(std::chrono::milliseconds renewal);
    void stopIdle();
    bool isIdling() const { return _idleWake != nullptr; }

    bool isOpen() const { return _state == State::Ready; }
    // A command runs or waits.
    bool isBusy() const { return _lock.isLocked(); }
    bool isPreauthenticated() const { return _preauth; }
    bool hasCapability(const char *name) const;
    // Replaces the capabilities (from a CAPABILITY response or response code).
    void setCapabilities(const std::vector<Value> &atoms);
    // Asks the server for its capabilities again (CAPABILITY) and takes the answer.
    QCoro::Task<void> refreshCapabilities();
    const ConnectionSettings &settings() const { return _settings; }

    // Drops the connection; waiting commands fail with `reason`. Emits closed() once.
    void close(const QString &reason);

Q_SIGNALS:
    void exists(quint32 count);
    void expunged(quint32 sequence);
    // Every untagged response, also those a command collects.
    void untagged(const mail::imap::Response &response);
    void closed(const QString &reason);

private:
    enum class State : quint8 { New, Opening, Ready, Closed };
    struct Pending
    {
        QByteArray tag;
        tolvane::Completion<Response> done;
        std::optional<tolvane::Completion<bool>> continuation; // true on "+", false on the tag
        std::function<QByteArray(const QByteArray &)> onContinuation;
        std::function<bool(const Response &)> consume;
        std::vector<Response> untagged;
    };

    void onReadyRead();
    void dispatch(Response &&response);
    void write(const QByteArray &bytes);
    void armResponseTimer();
    void disarmResponseTimer();
    QCoro::Task<void> sendCommand(const Command &command, const std::shared_ptr<Pending> &pending);
    QCoro::Task<void> upgradeToTls();

    ConnectionSettings _settings;
    std::unique_ptr<Transport> _transport;
    ResponseReader _reader;
    AsyncLock _lock;
    State _state = State::New;
    QString _closeReason;
    QSet<QByteArray> _capabilities;
    bool _preauth = false;
    quint64 _nextTag = 1;
    std::optional<tolvane::Completion<Response>> _greeting;
    std::shared_ptr<Pending> _current;
    tolvane::Completion<IdleEnd> *_idleWake = nullptr;
    bool _idleStarting = false;
    bool _idleStopRequested = false;
    QTimer _responseTimer;
    QTimer _deadline; // connect time-out while opening
};

} // namespace mail::imap
