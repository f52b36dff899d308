#pragma once

#include "mail/imap/parser/response.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace mail::imap {

// One command as the connection sends it: text pieces and literals in order, the tag added in
// front. Literals go out with LITERAL+ ("{n+}") when the server offers it, else after the
// server's continuation (RFC 3501 section 7.5).
class Command
{
public:
    struct Piece
    {
        QByteArray bytes;
        bool literal = false;
    };

    explicit Command(QByteArray name) : _name(std::move(name))
    {
        _pieces.push_back({_name, false});
    }

    // Raw text: a space is put before it.
    Command &arg(const QByteArray &raw);
    // A string argument: an atom-safe quoted string when possible, else a literal.
    Command &string(const QByteArray &bytes);
    // Always a literal (message data for APPEND).
    Command &literal(const QByteArray &bytes);

    const QByteArray &name() const { return _name; }
    const std::vector<Piece> &pieces() const { return _pieces; }
    // The command text for logs, literals shown by size; sensitive commands hide their arguments.
    QByteArray describe() const;

    // For AUTHENTICATE: given a continuation's text, the line to send (without CRLF).
    std::function<QByteArray(const QByteArray &)> onContinuation;
    // Sees each untagged response while the command runs; returning true keeps it out of the
    // result (a large FETCH is then read as it arrives instead of being held whole).
    std::function<bool(const Response &)> consume;
    bool sensitive = false;

private:
    QByteArray _name;
    std::vector<Piece> _pieces;
};

// A tagged OK and the untagged responses that arrived while the command ran.
struct CommandResult
{
    Response tagged;
    std::vector<Response> untagged;
};

} // namespace mail::imap
