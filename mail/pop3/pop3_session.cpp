/*
 * Drives one POP3 connection from greeting to QUIT. The socket's signals queue received lines in
 * _lines and record a close reason in _failure, each waking readLine; command() sends a line and
 * feeds readLine's output to a ReplyReader until the answer ends. Calls go open, authenticate, any
 * commands, then quit. The first failure reason is kept, and after it any write, and any read once
 * queued lines run out, throws Pop3ConnectionError with that text.
 */
#include "mail/pop3/pop3_session.h"

#include "mail/net/sasl.h"
#include "mail/pop3/pop3_errors.h"

namespace mail::pop3 {

namespace {

// The command word of a command line ("RETR 3" → "RETR").
QString verbOf(const QByteArray &line)
{
    const qsizetype space = line.indexOf(' ');
    return QString::fromLatin1(space < 0 ? line : line.first(space));
}

} // namespace

Session::Session(Pop3Settings settings)
    : _settings(std::move(settings)), _socket(new net::LineSocket(_settings.extraCaCertificates))
{
    // Bounds single lines at the socket; the byte bounds of multi-line answers are applied
    // separately in command().
    _socket->setMaxLineLength(_settings.maxLineLength);
    // Both lambdas capture this, which is why the destructor cuts the socket's signals before the
    // session goes away.
    QObject::connect(_socket.get(), &net::LineSocket::linesReceived, _socket.get(),
                     [this](const QList<QByteArray> &lines) {
                         _lines.insert(_lines.end(), lines.begin(), lines.end());
                         _wake.wake();
                     });
    QObject::connect(_socket.get(), &net::LineSocket::closed, _socket.get(),
                     [this](const QString &reason) {
                         // The first reason wins: a close that follows fail() keeps fail's more
                         // specific text.
                         if (!_failure)
                             _failure = reason;
                         _wake.wake();
                     });
}

Session::~Session()
{
    _socket->disconnect();
}

void Session::fail(const QString &reason)
{
    if (!_failure)
        _failure = reason;
    // After closing, readLine still hands out lines already queued before it reports the failure.
    _socket->close();
    _wake.wake();
}

void Session::write(const QByteArray &bytes)
{
    // Writing is refused after any failure, including the closed state that quit() records.
    if (_failure)
        throw Pop3ConnectionError(*_failure);
    if (!_socket->isOpen())
        throw Pop3ConnectionError(QStringLiteral("Connection to the POP3 server is not open."));
    _socket->write(bytes);
}

QCoro::Task<QByteArray> Session::readLine()
{
    for (;;) {
        // Queued lines come before the failure check, so an answer that arrived just before a
        // close can still be read.
        if (!_lines.empty()) {
            QByteArray line = std::move(_lines.front());
            _lines.pop_front();
            co_return line;
        }
        if (_failure)
            throw Pop3ConnectionError(*_failure);
        // wait returns false only on timeout; a wake from new lines or a close loops back to check
        // them.
        const bool woken = co_await _wake.wait(_settings.responseTimeout);
        // Only a real timeout with nothing queued and no failure drops the connection; the text
        // divides count() by 1000, so a count of 15000 reads "15 seconds".
        if (!woken && _lines.empty() && !_failure)
            fail(QStringLiteral("Connection to %1 dropped: the server did not answer within %2 "
                                "seconds.")
                     .arg(_socket->peer())
                     .arg(double(_settings.responseTimeout.count()) / 1000.0));
    }
}

qint64 Session::answerLimit() const
{
    // A negative download limit counts as 0: a limit of 200000 with headroom 65536 bounds the
    // answer at 265536 bytes.
    return std::max<qint64>(_settings.downloadSizeLimit, 0) + _settings.answerHeadroom;
}

QCoro::Task<Reply> Session::command(const QByteArray &line, std::optional<qint64> multilineLimit,
                                    bool sasl)
{
    // A null line sends nothing and only reads; open() uses it for the greeting.
    if (!line.isNull()) {
        // Anything still unread was sent unasked: read on, it would pass for the answer to this
        // command (a stray "+OK" taken for a DELE the server refused).
        if (!_lines.empty()) {
            fail(QStringLiteral("Connection to %1 dropped: the server sent more than it was "
                                "asked for.")
                     .arg(_socket->peer()));
            throw Pop3ConnectionError(*_failure);
        }
        write(line + "\r\n");
    }
    // Without a limit the reader is single-line and the 0 passed is never used.
    ReplyReader reader(multilineLimit.has_value(), multilineLimit.value_or(0), sasl);
    for (;;) {
        switch (reader.feed(co_await readLine())) {
        case ReplyReader::State::reading:
            continue;
        case ReplyReader::State::done:
            co_return reader.take();
        case ReplyReader::State::malformed:
            fail(QStringLiteral("Connection to %1 dropped: the server's answer was not "
                                "understood.")
                     .arg(_socket->peer()));
            // Thrown as plain Pop3Error, which the client's runSession does not catch as a lost
            // connection, even though the socket was just closed.
            throw Pop3Error(QStringLiteral("The POP3 server sent an answer Tolvane does not "
                                           "understand: %1")
                                .arg(reader.reply().text.left(200)));
        case ReplyReader::State::tooLarge: {
            // tooLarge arises only in a multi-line read, so multilineLimit holds a value for the
            // message below.
            const QString name = line.isNull() ? QStringLiteral("the greeting") : verbOf(line);
            fail(QStringLiteral("Connection to %1 dropped: the server's answer to %2 ran over %3 "
                                "bytes.")
                     .arg(_socket->peer(), name)
                     .arg(*multilineLimit));
            throw Pop3ConnectionError(*_failure);
        }
        }
    }
}

QCoro::Task<Reply> Session::expectOk(const QByteArray &line, std::optional<qint64> multilineLimit)
{
    // A -ERR becomes Pop3CommandError such as "DELE failed: " followed by the server's text.
    Reply reply = co_await command(line, multilineLimit);
    if (!reply.ok)
        throw Pop3CommandError(QStringLiteral("%1 failed: %2").arg(verbOf(line), reply.text),
                               reply.text);
    co_return reply;
}

QCoro::Task<void> Session::open()
{
    // With Tls the link is encrypted from the start, so STLS is skipped after CAPA.
    const bool tls = _settings.security == net::Security::Tls;
    const std::optional<QString> failure =
        co_await _socket->open(_settings.host, _settings.port, tls, _settings.connectTimeout);
    if (failure)
        throw Pop3ConnectionError(*failure);
    const Reply greeting = co_await command(QByteArray());
    if (!greeting.ok) {
        fail(QStringLiteral("Connection to %1 refused by the server.").arg(_socket->peer()));
        throw Pop3CommandError(
            QStringLiteral("The POP3 server refused the connection: %1").arg(greeting.text),
            greeting.text);
    }
    // These capabilities serve only to see whether STLS is offered; after STLS they are replaced
    // by a fresh CAPA read over TLS, which decides the sign-in.
    co_await readCapabilities();
    if (tls)
        co_return;
    // STLS is used whenever offered; only the StartTls setting makes its absence fatal, otherwise
    // the session goes on unencrypted.
    if (hasCapability(QStringLiteral("STLS"))) {
        co_await startTls();
        co_await readCapabilities();
    } else if (_settings.security == net::Security::StartTls) {
        fail(QStringLiteral("Connection not secured: the server does not offer STLS."));
        throw Pop3Error(QStringLiteral("The server %1 does not offer STLS, so Tolvane did not sign "
                                       "in over an unencrypted connection.")
                            .arg(_settings.host));
    }
}

QCoro::Task<void> Session::readCapabilities()
{
    // Cleared first so a refused CAPA leaves no capabilities instead of the ones read before STLS.
    _capabilities.clear();
    _sasl.clear();
    // CAPA (RFC 2449) is optional: a server without it simply announces nothing.
    const Reply reply = co_await command("CAPA", answerLimit());
    if (!reply.ok)
        co_return;
    Capabilities caps = parseCapabilities(reply.data);
    _capabilities = std::move(caps.names);
    _sasl = std::move(caps.sasl);
}

QCoro::Task<void> Session::startTls()
{
    co_await expectOk("STLS");
    // Lines that came in the clear behind the answer could have been injected on the way.
    _lines.clear();
    const std::optional<QString> failure = co_await _socket->startTls(_settings.connectTimeout);
    if (failure) {
        fail(*failure);
        throw Pop3ConnectionError(*failure);
    }
}

QCoro::Task<void> Session::authenticate()
{
    // A line break would split one command into two on the wire, so this is checked before
    // anything is sent.
    if (net::hasLineBreak(_settings.userName) || net::hasLineBreak(_settings.password) ||
        net::hasLineBreak(_settings.oauthAccessToken))
        throw Pop3Error(QStringLiteral("The sign-in details contain a line break."));
    // A token forces XOAUTH2 with no fallback to the password.
    if (!_settings.oauthAccessToken.isEmpty()) {
        if (!offersSasl(QStringLiteral("XOAUTH2")))
            throw Pop3Error(QStringLiteral("The POP3 server %1 does not offer XOAUTH2 sign-in.")
                                .arg(_settings.host));
        co_await authSasl("XOAUTH2",
                          net::xoauth2Message(_settings.userName, _settings.oauthAccessToken));
        co_return;
    }
    if (offersSasl(QStringLiteral("PLAIN"))) {
        co_await authSasl("PLAIN", net::saslPlainMessage(_settings.userName, _settings.password));
        co_return;
    }
    // USER/PASS is used only when PLAIN is not offered; a refused USER fails before the password
    // is sent.
    const Reply user = co_await command("USER " + _settings.userName.toUtf8());
    if (!user.ok)
        throw Pop3LoginError(user.text);
    const Reply pass = co_await command("PASS " + _settings.password.toUtf8());
    if (!pass.ok)
        throw Pop3LoginError(pass.text);
}

QCoro::Task<void> Session::authSasl(const QByteArray &mechanism, const QByteArray &initialResponse)
{
    // RFC 5034: the initial response goes with the command.
    Reply reply = co_await command("AUTH " + mechanism + ' ' + initialResponse.toBase64(),
                                   std::nullopt, true);
    QString detail;
    // A continuation can arrive here only because command() was called with sasl set.
    if (reply.continuation) {
        if (mechanism == "XOAUTH2") {
            // The error challenge: a base64 JSON status; an empty line ends the exchange and
            // the server then answers -ERR.
            detail = QString::fromUtf8(QByteArray::fromBase64(reply.text.toLatin1()));
            // QByteArray("") is empty but not null, so command() writes a bare CRLF rather than
            // skipping the write.
            reply = co_await command(QByteArray(""), std::nullopt, true);
        } else {
            // For other mechanisms the initial response is sent again as the answer to the
            // challenge.
            reply = co_await command(initialResponse.toBase64(), std::nullopt, true);
        }
        if (reply.continuation) {
            // A further challenge is not part of these mechanisms: cancel the exchange.
            reply = co_await command("*");
            // The server's answer to "*" may be +OK or -ERR; ok is forced false so the sign-in
            // fails either way with its text.
            reply.ok = false;
        }
    }
    if (!reply.ok)
        throw Pop3LoginError(reply.text, detail);
}

QCoro::Task<Stat> Session::stat()
{
    const Reply reply = co_await expectOk("STAT");
    // "+OK 2 320" leaves text "2 320": count 2, octets 320; a missing or unreadable size becomes
    // -1.
    const QStringList words = reply.text.split(u' ', Qt::SkipEmptyParts);
    bool countOk = false;
    bool sizeOk = false;
    const qint64 count = words.value(0).toLongLong(&countOk);
    const qint64 size = words.value(1).toLongLong(&sizeOk);
    if (!countOk || count < 0)
        throw Pop3Error(
            QStringLiteral("The POP3 server's STAT answer was not understood: %1").arg(reply.text));
    co_return Stat{count, sizeOk ? size : qint64(-1)};
}

QCoro::Task<std::optional<QMap<qint64, qint64>>> Session::list()
{
    const Reply reply = co_await command("LIST", answerLimit());
    if (!reply.ok)
        co_return std::nullopt;
    QMap<qint64, qint64> sizes;
    for (const auto &[number, value] : numberedLines(reply.data)) {
        bool ok = false;
        // Only the first word after the message number is read as the size; later words are
        // ignored.
        const qint64 size = value.split(' ').value(0).toLongLong(&ok);
        if (ok && size >= 0)
            sizes.insert(number, size);
    }
    co_return sizes;
}

QCoro::Task<std::optional<QMap<qint64, QString>>> Session::uidl()
{
    const Reply reply = co_await command("UIDL", answerLimit());
    if (!reply.ok)
        co_return std::nullopt;
    QMap<qint64, QString> ids;
    for (const auto &[number, value] : numberedLines(reply.data))
        if (!value.isEmpty())
            ids.insert(number, QString::fromLatin1(value));
    co_return ids;
}

QCoro::Task<std::optional<QByteArray>> Session::top(qint64 number)
{
    // Only the header is asked for, so the general answer bound is used instead of the
    // message-size bound.
    const Reply reply = co_await command("TOP " + QByteArray::number(number) + " 0", answerLimit());
    if (!reply.ok)
        co_return std::nullopt;
    co_return reply.data;
}

QCoro::Task<QByteArray> Session::retr(qint64 number, std::optional<qint64> announcedSize)
{
    qint64 limit = _settings.maxMessageSize;
    // With a trustworthy announced size the bound shrinks: maxMessageSize 50000000, size 1000,
    // download limit 200000, headroom 65536 give min(50000000, 200000 + 65536) = 265536. No size,
    // or one above half the maximum, keeps maxMessageSize.
    if (announcedSize && *announcedSize >= 0 && *announcedSize <= limit / 2)
        limit = std::min(limit, std::max(2 * *announcedSize, _settings.downloadSizeLimit) +
                                    _settings.answerHeadroom);
    const Reply reply = co_await expectOk("RETR " + QByteArray::number(number), limit);
    co_return reply.data;
}

QCoro::Task<void> Session::dele(qint64 number)
{
    co_await expectOk("DELE " + QByteArray::number(number));
}

QCoro::Task<void> Session::quit()
{
    // A -ERR to QUIT throws Pop3CommandError and leaves the socket open for the destructor.
    co_await expectOk("QUIT");
    _socket->close();
    // Recording a closed state makes any later read or write on this session throw with a text
    // that contains "Connection".
    if (!_failure)
        _failure = QStringLiteral("Connection to %1 closed after QUIT.").arg(_socket->peer());
}

} // namespace mail::pop3
