/*
 * Drives one SMTP conversation over a LineSocket, pairing each command with its reply by counting.
 * write raises _expectedReplies for every line or body it sends; onLines turns received lines into
 * whole replies through the coalescer, queues them, and drops the connection when more replies
 * arrive than are owed; readReply pops the queue or sleeps on _wake until a reply, a failure or
 * the response timeout. Every failure path records the first reason in _failure and wakes the
 * reader, so a waiting step throws SmtpConnectionError with that text. sendMessage runs token
 * renewal, connectToServer, authenticate and transmit in that order.
 */
#include "mail/smtp/smtp_client.h"

#include "base/log.h"
#include "mail/smtp/client_domain.h"
#include "mail/smtp/smtp_data.h"
#include "mail/smtp/smtp_errors.h"

#include <QPointer>

namespace mail {

SmtpClient::SmtpClient(SmtpSettings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings)),
      _socket(new net::LineSocket(_settings.extraCaCertificates)),
      _coalescer(_settings.maxReplyLines)
{
    // The line bound is set before any connection is opened; an empty client domain becomes the
    // build's domain for accounts that are not Microsoft ones.
    _socket->setMaxLineLength(_settings.maxLineLength);
    if (_settings.clientDomain.isEmpty())
        _settings.clientDomain = smtpClientDomain(false);
    connect(_socket.get(), &net::LineSocket::linesReceived, this, &SmtpClient::onLines);
    connect(_socket.get(), &net::LineSocket::closed, this, &SmtpClient::onClosed);
}

SmtpClient::~SmtpClient()
{
    // Detaching the socket's signals first keeps onClosed from running while members are
    // destroyed: _socket goes last, after the coalescer and the reply queue it would touch.
    _socket->disconnect(this);
}

void SmtpClient::onLines(const QList<QByteArray> &lines)
{
    // Lines are decoded as UTF-8 before coalescing; the coalescer hands back only replies whose
    // last line has arrived, and one read may complete several.
    QStringList texts;
    texts.reserve(lines.size());
    for (const QByteArray &line : lines)
        texts << QString::fromUtf8(line);
    for (QStringList &reply : _coalescer.add(texts))
        _replies.push_back(SmtpReply::fromLines(std::move(reply)));
    // Checked after queuing; drop clears the queue, so partial replies are never read.
    if (_coalescer.overflowed()) {
        drop(QStringLiteral("Connection to %1 dropped: the server's reply ran over %2 lines.")
                 .arg(_socket->peer())
                 .arg(_settings.maxReplyLines));
        return;
    }
    // Example: after EHLO is written one reply is owed; if one read brings two replies the queue
    // holds 2 and the one at index 1 is the stray that decides the message. The max keeps the
    // index at 0 or above.
    if (qsizetype(_replies.size()) > _expectedReplies) {
        // A reply before its command would pass for the answer to the next one (a stray "250"
        // taken for the final reply to a message the server refused). Only the closing notice
        // may come unasked (RFC 5321 section 3.8).
        const SmtpReply &extra = _replies.at(std::max<qsizetype>(_expectedReplies, 0));
        drop(extra.code == 421
                 ? QStringLiteral("Connection to %1 closed by the server: %2")
                       .arg(_socket->peer(), extra.text().left(200))
                 : QStringLiteral("Connection to %1 dropped: the server sent a reply nobody "
                                  "asked for.")
                       .arg(_socket->peer()));
        return;
    }
    // Waking only when something is queued leaves the reader asleep for lines that completed no
    // reply.
    if (!_replies.empty())
        _wake.wake();
}

// Reached when the socket closes and, through drop, for faults of the server's; unlike fail it
// emits connectionLost.
void SmtpClient::onClosed(const QString &reason)
{
    // A half-received reply must not be completed by whatever a later connection sends.
    _coalescer.clear();
    // Only the first reason is kept, so a later close does not hide the cause already recorded.
    if (!_failure)
        _failure = reason;
    Q_EMIT connectionLost(reason);
    _wake.wake();
}

// Ends the conversation from this side: records the reason, closes the socket and wakes the
// reader, without emitting connectionLost here.
void SmtpClient::fail(const QString &reason)
{
    if (!_failure)
        _failure = reason;
    _coalescer.clear();
    _socket->close();
    _wake.wake();
}

void SmtpClient::drop(const QString &reason)
{
    // Queued replies are discarded first, so the reader meets the failure rather than a reply that
    // can no longer be matched to its command.
    _replies.clear();
    _socket->close();
    onClosed(reason);
}

void SmtpClient::close()
{
    fail(QStringLiteral("Connection to %1 closed.").arg(_socket->peer()));
}

void SmtpClient::write(const QByteArray &bytes)
{
    if (_failure)
        throw SmtpConnectionError(*_failure);
    if (!_socket->isOpen())
        throw SmtpConnectionError(QStringLiteral("Connection to the SMTP server is not open."));
    // Counted only after both checks pass; each call owes one reply, whether it carries a command,
    // a whole dot-stuffed DATA body or one BDAT chunk with its header.
    ++_expectedReplies;
    _socket->write(bytes);
}

QCoro::Task<SmtpReply> SmtpClient::readReply()
{
    for (;;) {
        // Queued replies are served before a recorded failure, so a reply that arrived before
        // fail() closed the socket can still be read.
        if (!_replies.empty()) {
            SmtpReply reply = std::move(_replies.front());
            _replies.pop_front();
            --_expectedReplies;
            co_return reply;
        }
        if (_failure)
            throw SmtpConnectionError(*_failure);
        // A wake with nothing queued, as after a close, loops back to the failure check. A
        // time-out with nothing queued and no failure fails the connection and the next pass
        // throws it; a 30'000 ms limit is reported as 30 seconds.
        const bool woken = co_await _wake.wait(_settings.responseTimeout);
        if (!woken && _replies.empty() && !_failure) {
            fail(QStringLiteral("Connection to %1 dropped: the server did not answer within %2 "
                                "seconds.")
                     .arg(_socket->peer())
                     .arg(double(_settings.responseTimeout.count()) / 1000.0));
        }
    }
}

QCoro::Task<SmtpReply> SmtpClient::command(const QByteArray &line)
{
    write(line + "\r\n");
    co_return co_await readReply();
}

QCoro::Task<SmtpReply> SmtpClient::expectPositive(const QByteArray &line, const QString &what)
{
    SmtpReply reply = co_await command(line);
    if (!reply.isPositive())
        throw SmtpResponseError(QStringLiteral("%1 failed: %2").arg(what, reply.text()), reply);
    co_return reply;
}

QCoro::Task<void> SmtpClient::connectToServer()
{
    // Only Security::Tls starts encrypted; every other setting begins in the clear.
    const bool secure = _settings.security == net::Security::Tls;
    // Set before opening, so the greeting, which comes unasked, is not taken for a stray reply.
    _expectedReplies = 1; // the greeting
    const std::optional<QString> failure =
        co_await _socket->open(_settings.host, _settings.port, secure, _settings.connectTimeout);
    if (failure)
        throw SmtpConnectionError(*failure);
    const SmtpReply greeting = co_await readReply();
    if (greeting.code != 220)
        throw SmtpResponseError(
            QStringLiteral("The SMTP server refused the connection: %1").arg(greeting.text()),
            greeting);
    co_await ehlo();
    // STARTTLS is not tried on a connection that is TLS from the start, so the first EHLO's
    // capabilities stand.
    if (secure)
        co_return;
    // STARTTLS is used whenever offered, whatever the setting; when it is not, only StartTls stops
    // here and any other setting goes on in the clear.
    if (_capabilities.has(QStringLiteral("STARTTLS"))) {
        co_await startTls();
        co_await ehlo();
    } else if (_settings.security == net::Security::StartTls) {
        // The socket is closed before throwing, so no sign-in data goes over the unencrypted
        // connection.
        fail(QStringLiteral("Connection not secured: the server does not offer STARTTLS."));
        throw SmtpError(QStringLiteral("The server %1 does not offer STARTTLS, so Tolvane did not "
                                       "sign in over an unencrypted connection.")
                            .arg(_settings.host));
    }
}

QCoro::Task<void> SmtpClient::ehlo()
{
    // Any positive reply is a complete EHLO reply, a single "250 name" line included: such a
    // server simply announces no extensions.
    const SmtpReply reply =
        co_await expectPositive("EHLO " + _settings.clientDomain.toUtf8(), QStringLiteral("EHLO"));
    // Replaced on every EHLO, so after STARTTLS only the capabilities from the encrypted EHLO
    // count.
    _capabilities = SmtpCapabilities::fromEhlo(reply);
}

QCoro::Task<void> SmtpClient::startTls()
{
    const SmtpReply reply = co_await command("STARTTLS");
    if (reply.code != 220)
        throw SmtpResponseError(QStringLiteral("STARTTLS failed: %1").arg(reply.text()), reply);
    // Replies queued before the handshake were sent in the clear: none may count.
    _replies.clear();
    _coalescer.clear();
    // The STARTTLS reply has been read and the handshake owes none, so the count restarts at 0.
    _expectedReplies = 0;
    const std::optional<QString> failure = co_await _socket->startTls(_settings.connectTimeout);
    if (failure) {
        fail(*failure);
        throw SmtpConnectionError(*failure);
    }
    // Empty until the EHLO that follows; a caller that skips it sees no extensions at all.
    _capabilities = {};
}

QCoro::Task<void> SmtpClient::transmit(const QString &from, const QStringList &recipients,
                                       const QByteArray &message)
{
    // Checked here as well, since callers may drive transmit directly.
    if (recipients.isEmpty())
        throw SmtpError(QStringLiteral("The message has no recipients."));
    bool nonAscii = false;
    QStringList addresses = recipients;
    // The sender is checked with the recipients and also counts toward the SMTPUTF8 decision.
    addresses << from;
    for (const QString &address : addresses) {
        if (!smtp::isSafeEnvelopeAddress(address))
            throw SmtpError(QStringLiteral("The address \"%1\" cannot be used for sending.")
                                .arg(address.simplified()));
        for (const QChar c : address)
            nonAscii = nonAscii || c.unicode() >= 0x80;
    }

    // SIZE counts these CRLF-converted bytes, which BDAT sends as they are; DATA adds dot-stuffing
    // to them.
    const QByteArray data = smtp::withCrlfLineEnds(message);
    QByteArray mailFrom = "MAIL FROM:<" + from.toUtf8() + '>';
    if (_capabilities.has(QStringLiteral("SIZE")))
        mailFrom += " SIZE=" + QByteArray::number(data.size());
    // BODY=8BITMIME and SMTPUTF8 are added only when the data or an address needs them and the
    // server announces them; otherwise the command goes out without them.
    if (smtp::isEightBit(data) && _capabilities.has(QStringLiteral("8BITMIME")))
        mailFrom += " BODY=8BITMIME";
    if (nonAscii && _capabilities.has(QStringLiteral("SMTPUTF8")))
        mailFrom += " SMTPUTF8";
    co_await expectPositive(mailFrom, QStringLiteral("MAIL FROM <%1>").arg(from));
    // Every recipient must be accepted before any data is sent; the first refusal ends the
    // transmission with SmtpResponseError.
    for (const QString &recipient : recipients)
        co_await expectPositive("RCPT TO:<" + recipient.toUtf8() + '>',
                                QStringLiteral("RCPT TO <%1>").arg(recipient));
    if (_capabilities.has(QStringLiteral("CHUNKING")))
        co_await sendChunks(data);
    else
        co_await sendData(data);
}

QCoro::Task<void> SmtpClient::sendData(const QByteArray &crlfMessage)
{
    const SmtpReply ready = co_await command("DATA");
    if (ready.code != 354)
        throw SmtpResponseError(QStringLiteral("DATA failed: %1").arg(ready.text()), ready);
    // The dot-stuffed body with its closing dot line is one write and owes one reply, read after
    // the 354.
    write(smtp::dotStuffed(crlfMessage));
    const SmtpReply done = co_await readReply();
    if (!done.isPositive())
        throw SmtpResponseError(QStringLiteral("DATA failed: %1").arg(done.text()), done);
}

QCoro::Task<void> SmtpClient::sendChunks(const QByteArray &crlfMessage)
{
    // A chunkSize of zero or less becomes 1, so the offset always advances.
    const qsizetype chunk = std::max<qsizetype>(1, _settings.chunkSize);
    qsizetype offset = 0;
    // The loop body runs at least once, so an empty message still goes out as BDAT 0 LAST.
    // Example: 2.5 MiB with 1 MiB chunks gives 1 MiB, 1 MiB, then 0.5 MiB LAST, each chunk's reply
    // read before the next is written.
    do {
        const qsizetype size = std::min(chunk, crlfMessage.size() - offset);
        const bool last = offset + size >= crlfMessage.size();
        QByteArray bytes = "BDAT " + QByteArray::number(size) + (last ? " LAST" : "") + "\r\n";
        bytes.append(QByteArrayView(crlfMessage).sliced(offset, size));
        write(bytes);
        const SmtpReply reply = co_await readReply();
        if (!reply.isPositive())
            throw SmtpResponseError(QStringLiteral("BDAT failed: %1").arg(reply.text()), reply);
        offset += size;
    } while (offset < crlfMessage.size());
}

QCoro::Task<void> SmtpClient::renewTokenIfNeeded()
{
    // Renews only when both a token and an expiry are set and the expiry lies within the margin;
    // an expiry already past counts as within it. Example: expiry in 10 minutes with the 15-minute
    // margin renews.
    if (_settings.oauthAccessToken.isEmpty() || !_settings.oauthExpiresAt ||
        *_settings.oauthExpiresAt - tolvane::now() > _settings.tokenRenewMargin)
        co_return;
    if (!_settings.renewAccessToken)
        throw SmtpError(QStringLiteral("The sign-in for %1 has expired and cannot be renewed.")
                            .arg(_settings.userName));
    // The client may be destroyed while the renewal is awaited: the QPointer is checked before any
    // member is touched, and the user name is copied beforehand for the error text.
    const QPointer<SmtpClient> self(this);
    const QString user = _settings.userName;
    const std::optional<QString> fresh = co_await _settings.renewAccessToken();
    if (!self)
        throw SmtpConnectionError(QStringLiteral("Connection closed."));
    if (!fresh || fresh->isEmpty())
        throw SmtpError(QStringLiteral("The sign-in for %1 could not be renewed.").arg(user));
    _settings.oauthAccessToken = *fresh;
}

QCoro::Task<void> SmtpClient::sendMessage(const Message &message, const Address &from)
{
    // Recipients come from the message itself, Bcc included, while the bytes sent leave Bcc out.
    const QStringList recipients = smtp::envelopeRecipients(message);
    if (recipients.isEmpty())
        throw SmtpError(QStringLiteral("The message has no recipients."));
    const QByteArray bytes = message.toBytesWithoutBcc();
    // Renewal runs before any connection is opened; an SmtpError from it passes unchanged.
    try {
        co_await renewTokenIfNeeded();
    } catch (const SmtpError &) {
        throw;
    } catch (...) {
        // A failed renewal is reported as this client's own failure, with the renewal's text.
        throw SmtpError(tolvane::describeException(std::current_exception()));
    }
    co_await connectToServer();
    co_await authenticate();
    co_await transmit(from.email.trimmed(), recipients, bytes);
}

} // namespace mail
