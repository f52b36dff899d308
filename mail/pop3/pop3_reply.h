#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>

namespace mail::pop3 {

// A server's answer to one command (RFC 1939 section 3).
struct Reply
{
    bool ok = false;
    bool continuation = false; // a "+ " SASL challenge (RFC 5034); ok is set as well
    QString text;              // after "+OK " / "-ERR " / "+ "
    QByteArray data;           // the multi-line part, dots unstuffed, CRLF line ends
};

// Reads one answer from the lines of the connection, one line at a time: the status line, then,
// when the answer is multi-line and +OK, the lines up to the lone "." that ends them, with the
// byte-stuffing undone (RFC 1939 section 3: a leading "." was doubled by the server). The
// multi-line part may hold at most `maxData` bytes; past that the answer is refused.
class ReplyReader
{
public:
    enum class State { reading, done, malformed, tooLarge };

    ReplyReader(bool multiline, qint64 maxData, bool acceptContinuation = false)
        : _multiline(multiline), _acceptContinuation(acceptContinuation), _maxData(maxData)
    {}

    // Takes the next line; lines after the one that ended the answer (or refused it) are not
    // taken and change nothing.
    State feed(const QByteArray &line);
    State state() const { return _state; }
    // The answer so far; complete once the state is done. For a malformed status line, the
    // text is that line.
    const Reply &reply() const { return _reply; }
    Reply take() { return std::exchange(_reply, {}); }

private:
    bool _multiline;
    bool _acceptContinuation;
    bool _statusRead = false;
    qint64 _maxData;
    State _state = State::reading;
    Reply _reply;
};

// What a CAPA answer announces (RFC 2449): capability names upper case, and the SASL mechanisms.
struct Capabilities
{
    QSet<QString> names;
    QStringList sasl;
};
Capabilities parseCapabilities(const QByteArray &data);

// The "n value" lines of a LIST or UIDL answer; lines without a message number are left out.
QList<std::pair<qint64, QByteArray>> numberedLines(const QByteArray &data);

} // namespace mail::pop3
