/*
 * Turns the raw lines of a POP3 connection into answers. ReplyReader is fed one line at a time and
 * moves from reading to done, malformed or tooLarge, gathering the status text and, for a
 * multi-line +OK, the unstuffed data. parseCapabilities and numberedLines then split that data
 * from CAPA, LIST or UIDL into names and numbered values.
 */
#include "mail/pop3/pop3_reply.h"

namespace mail::pop3 {

ReplyReader::State ReplyReader::feed(const QByteArray &line)
{
    // A finished state sticks, so lines fed after the end of an answer change nothing.
    if (_state != State::reading)
        return _state;
    if (!_statusRead) {
        _statusRead = true;
        // Only +OK on a multi-line reader keeps reading; -ERR ends the answer at once with ok
        // false, even for a multi-line command.
        if (line.startsWith("+OK")) {
            _reply.ok = true;
            _reply.text = QString::fromUtf8(line.mid(3)).trimmed();
        } else if (line.startsWith("-ERR")) {
            _reply.text = QString::fromUtf8(line.mid(4)).trimmed();
            return _state = State::done;
        } else if (_acceptContinuation && (line == "+" || line.startsWith("+ "))) {
            _reply.ok = true;
            _reply.continuation = true;
            _reply.text = QString::fromUtf8(line.mid(1)).trimmed();
            return _state = State::done;
        } else {
            _reply.text = QString::fromUtf8(line);
            return _state = State::malformed;
        }
        return _state = _multiline ? State::reading : State::done;
    }
    if (line == ".")
        return _state = State::done;
    // Undoes byte-stuffing: "..x" is stored as ".x", while the lone "." was caught above.
    const QByteArrayView content =
        line.startsWith('.') ? QByteArrayView(line).sliced(1) : QByteArrayView(line);
    // The bound counts the CRLF about to be appended: with maxData 100 and 90 bytes held, a 9-byte
    // line gives 101 and is refused. The data is cleared so nothing partial is left.
    if (_reply.data.size() + content.size() + 2 > _maxData) {
        _reply.data.clear();
        return _state = State::tooLarge;
    }
    _reply.data.append(content);
    _reply.data.append("\r\n");
    return _state;
}

Capabilities parseCapabilities(const QByteArray &data)
{
    Capabilities caps;
    // Lines are split on LF alone; trimmed() drops the CR.
    for (const QByteArray &raw : data.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString name = words.first().toUpper();
        // Names are stored upper case so hasCapability can compare without regard to case.
        caps.names.insert(name);
        if (name == u"SASL")
            for (qsizetype i = 1; i < words.size(); ++i)
                caps.sasl << words.at(i).toUpper();
    }
    return caps;
}

QList<std::pair<qint64, QByteArray>> numberedLines(const QByteArray &data)
{
    QList<std::pair<qint64, QByteArray>> out;
    for (const QByteArray &raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        // The number is the first word, or the whole line when it has no space: "3 120" gives {3,
        // "120"}, "7" gives {7, ""}.
        const qint64 number = (space < 0 ? line : line.first(space)).toLongLong(&ok);
        // Message numbers start at 1, so zero, negatives and non-numbers are skipped.
        if (!ok || number < 1)
            continue;
        out.append({number, space < 0 ? QByteArray() : line.mid(space + 1).trimmed()});
    }
    return out;
}

} // namespace mail::pop3
