#pragma once

#include "mail/net/line_socket.h"
#include "mail/pop3/pop3_reply.h"
#include "mail/pop3/pop3_settings.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <optional>

namespace mail::pop3 {

struct Stat
{
    qint64 count = 0;
    qint64 octets = -1; // -1 when not reported
};

// One POP3 session: connect, greeting, CAPA, STLS, sign-in, commands, QUIT. A session sees the
// maildrop as it was when it signed in, and DELE takes effect only at QUIT (RFC 1939 section 6),
// so the client opens one per operation. Only this class reads its socket.
//
// A server that sends more than it was asked for (before a command goes out) or more than the
// settings' bounds allow is dropped: its answers could no longer be told apart.
//
// Failures: Pop3ConnectionError (text contains "Connection"), Pop3LoginError (the server's text),
// Pop3CommandError (-ERR to a command that must succeed), Pop3Error (anything else).
class Session
{
public:
    explicit Session(Pop3Settings settings);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects, reads the greeting, learns the capabilities and negotiates TLS as the settings
    // ask (CAPA again after STLS).
    QCoro::Task<void> open();
    // SASL XOAUTH2 with an access token, else SASL PLAIN when offered, else USER/PASS.
    QCoro::Task<void> authenticate();

    // STAT: message count and total size.
    QCoro::Task<Stat> stat();
    // LIST: message number → size in octets. None when the server refuses LIST; a message whose
    // line carries no readable size is left out.
    QCoro::Task<std::optional<QMap<qint64, qint64>>> list();
    // UIDL: message number → unique id. None when the server does not support UIDL.
    QCoro::Task<std::optional<QMap<qint64, QString>>> uidl();
    // TOP n 0: the header block (with the blank line that ends it). None when refused.
    QCoro::Task<std::optional<QByteArray>> top(qint64 number);
    // RETR n: the complete message. `announcedSize` (from LIST) bounds how much the server may
    // send for it.
    QCoro::Task<QByteArray> retr(qint64 number, std::optional<qint64> announcedSize = {});
    QCoro::Task<void> dele(qint64 number);
    // QUIT: commits the deletions of this session, then closes.
    QCoro::Task<void> quit();

    bool hasCapability(const QString &name) const { return _capabilities.contains(name.toUpper()); }
    bool offersSasl(const QString &mechanism) const { return _sasl.contains(mechanism.toUpper()); }

private:
    QCoro::Task<QByteArray> readLine();
    // Sends `line` (when not null) and reads the status line, then, when `multilineLimit` is
    // given and the status is +OK, the multi-line part of at most that many bytes. A "+ "
    // continuation is accepted (and comes back with `continuation` set) when `sasl`.
    QCoro::Task<Reply> command(const QByteArray &line,
                               std::optional<qint64> multilineLimit = std::nullopt,
                               bool sasl = false);
    // As command(), but -ERR fails with Pop3CommandError named after the command word.
    QCoro::Task<Reply> expectOk(const QByteArray &line,
                                std::optional<qint64> multilineLimit = std::nullopt);
    // The bound of a multi-line answer other than RETR.
    qint64 answerLimit() const;
    QCoro::Task<void> readCapabilities();
    QCoro::Task<void> startTls();
    QCoro::Task<void> authSasl(const QByteArray &mechanism, const QByteArray &initialResponse);
    void write(const QByteArray &bytes);
    void fail(const QString &reason);

    Pop3Settings _settings;
    net::LineSocketPtr _socket;
    std::deque<QByteArray> _lines;
    net::WakeUp _wake;
    std::optional<QString> _failure;
    QSet<QString> _capabilities;
    QStringList _sasl;
};

} // namespace mail::pop3
