/*
 * Builds an IMAP command as an ordered list of pieces, in which text pieces alternate with literal
 * pieces. arg and string extend the last text piece. literal ends it and starts a literal piece.
 * The constructor seeds the list with the name, so back() always exists.
 */
#include "mail/imap/command.h"

namespace mail::imap {

Command &Command::arg(const QByteArray &raw)
{
    Piece &last = _pieces.back();
    if (last.literal)
        _pieces.push_back({' ' + raw, false});
    else
        last.bytes += ' ' + raw;
    return *this;
}

Command &Command::string(const QByteArray &bytes)
{
    // Quoting needs fewer than 1024 bytes, all printable ASCII. Control or 8-bit bytes, such as a
    // UTF-8 name, force a literal.
    bool quotable = bytes.size() < 1024;
    for (char c : bytes) {
        const uchar u = uchar(c);
        if (u < 0x20 || u >= 0x7f) {
            quotable = false;
            break;
        }
    }
    if (!quotable)
        return literal(bytes);
    QByteArray quoted;
    quoted.reserve(bytes.size() + 2);
    quoted += '"';
    for (char c : bytes) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return arg(quoted);
}

Command &Command::literal(const QByteArray &bytes)
{
    // The space separating the literal from what came before.
    if (_pieces.back().literal)
        _pieces.push_back({" ", false});
    else
        _pieces.back().bytes += ' ';
    _pieces.push_back({bytes, true});
    return *this;
}

QByteArray Command::describe() const
{
    if (sensitive)
        return _name + " ...";
    QByteArray out;
    for (const Piece &piece : _pieces)
        out += piece.literal ? "{" + QByteArray::number(piece.bytes.size()) + "}" : piece.bytes;
    return out;
}

} // namespace mail::imap
