#pragma once

#include "base/time.h"
#include "mail/mime/address.h"
#include "mail/mime/message.h"
#include "mail/net/line_socket.h"
#include "mail/smtp/smtp_reply.h"
#include "mail/smtp/smtp_response_coalescer.h"

#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace mail {

struct SmtpSettings
{
    QString label; // names the client in log lines only
    QString host;
    quint16 port = 587;
    net::Security security = net::Security::StartTls;
    QString clientDomain; // announced in EHLO; the build's default for other accounts when empty
    QString userName;
    QString password;
    QString oauthAccessToken; // when set, signs in with XOAUTH2 instead of the password
    // When the access token ends; none: it is used as it is. A token that ends within
    // `tokenRenewMargin` is renewed through `renewAccessToken` before connecting (none from it:
    // the token could not be renewed).
    std::optional<tolvane::Instant> oauthExpiresAt;
    std::function<QCoro::Task<std::optional<QString>>()> renewAccessToken;
    std::chrono::milliseconds tokenRenewMargin{15 * 60'000};
    QList<QSslCertificate> extraCaCertificates; // added to the system store (tests)
    std::chrono::milliseconds connectTimeout{20'000};
    std::chrono::milliseconds responseTimeout{30'000};
    qsizetype chunkSize = 1 << 20; // BDAT chunks
    // Bounds on a reply, so that a broken or hostile server cannot make the client hold
    // unbounded data; crossing one drops the connection. A reply line is at most 512 octets
    // (RFC 5321 section 4.5.3.1.5) and an EHLO reply a few dozen lines, so both lie far above
    // any real server; together they bound one reply to 64 MiB.
    qsizetype maxLineLength = 64 << 10;
    qsizetype maxReplyLines = 1000;
};

// One SMTP submission: connect, EHLO, STARTTLS, AUTH, one message, then close. Lives for one
// message; create a new one for the next.
//
// The conversation (RFC 5321, 3207, 4954, 1870, 6152, 3030): the greeting; EHLO with the client
// domain; STARTTLS and EHLO again when the connection is not TLS from the start and the server
// offers it (security StartTls fails before signing in when it does not); AUTH with the first of
// PLAIN, LOGIN, CRAM-MD5 that the server announces (XOAUTH2 with an access token); MAIL FROM
// (SIZE, BODY=8BITMIME and SMTPUTF8 when announced and needed); RCPT TO for every recipient;
// BDAT when CHUNKING is announced, else DATA with dot-stuffing.
//
// Reply lines go through a SmtpMultilineResponseCoalescer, so replies split over several reads
// are read whole, and a single-line EHLO reply is understood. The reply's last line decides.
//
// Failures: SmtpResponseError (the server's reply), SmtpAuthenticationError (sign-in refused,
// the server's text), SmtpConnectionError (text contains "Connection"), SmtpError (anything else).
// A server that sends a reply nobody asked for, a line or a reply over the settings' bounds is
// dropped like a failed connection: its replies could no longer be matched to the commands.
// When the established connection fails, the coalescer is cleared, connectionLost is emitted,
// and then the waiting step fails. close() only closes the socket; no QUIT is sent.
class SmtpClient : public QObject
{
    Q_OBJECT
public:
    explicit SmtpClient(SmtpSettings settings, QObject *parent = nullptr);
    ~SmtpClient() override;

    const SmtpSettings &settings() const { return _settings; }

    // The whole conversation for `message` (sent without its Bcc field) from `from` to its To,
    // Cc and Bcc addresses, after renewing an OAuth token that is about to end. A message
    // without recipients fails before connecting.
    QCoro::Task<void> sendMessage(const Message &message, const Address &from);

    // The steps, for callers that drive them one by one.
    QCoro::Task<void> connectToServer(); // through EHLO after STARTTLS
    QCoro::Task<void> authenticate();
    QCoro::Task<void> transmit(const QString &from, const QStringList &recipients,
                               const QByteArray &message);

    // Closes the socket; a waiting step fails. Nothing is emitted afterwards.
    void close();

    bool isConnected() const { return _socket->isOpen(); }
    bool isEncrypted() const { return _socket->isEncrypted(); }
    const SmtpCapabilities &capabilities() const { return _capabilities; }

Q_SIGNALS:
    // The established connection failed or the server closed it (not after close()).
    void connectionLost(const QString &reason);

private:
    QCoro::Task<void> renewTokenIfNeeded();
    QCoro::Task<void> ehlo();
    QCoro::Task<void> startTls();
    QCoro::Task<SmtpReply> readReply();
    QCoro::Task<SmtpReply> command(const QByteArray &line);
    // Sends `line` and fails with SmtpResponseError (named `what`) unless the code is positive.
    QCoro::Task<SmtpReply> expectPositive(const QByteArray &line, const QString &what);
    QCoro::Task<void> authPlain();
    QCoro::Task<void> authLogin();
    QCoro::Task<void> authCramMd5();
    QCoro::Task<void> authXoauth2();
    QCoro::Task<void> sendData(const QByteArray &crlfMessage);
    QCoro::Task<void> sendChunks(const QByteArray &crlfMessage);
    void write(const QByteArray &bytes);
    void onLines(const QList<QByteArray> &lines);
    void onClosed(const QString &reason);
    void fail(const QString &reason);
    // Closes the connection for a fault of the server's: as when it fails (connectionLost).
    void drop(const QString &reason);

    SmtpSettings _settings;
    net::LineSocketPtr _socket;
    SmtpMultilineResponseCoalescer _coalescer;
    std::deque<SmtpReply> _replies;
    // Replies the server owes: the greeting, one per command, one per DATA body or BDAT chunk.
    qsizetype _expectedReplies = 0;
    net::WakeUp _wake;
    std::optional<QString> _failure;
    SmtpCapabilities _capabilities;
};

} // namespace mail
