#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace mail::imap {

// One token of a server response (RFC 3501 section 9): an atom, a string (quoted or literal),
// NIL or a parenthesised list. Strings keep their bytes exactly; nothing is decoded here.
struct Value
{
    enum class Kind : quint8 { Atom, String, Nil, List };

    Kind kind = Kind::Nil;
    QByteArray text;          // atom or string bytes
    std::vector<Value> items; // list members

    bool isNil() const { return kind == Kind::Nil; }
    bool isList() const { return kind == Kind::List; }
    bool isAtom() const { return kind == Kind::Atom; }
    bool isString() const { return kind == Kind::String; }
    // An atom spelled `name`, in any letter case.
    bool isAtom(const char *name) const
    {
        return kind == Kind::Atom && text.compare(name, Qt::CaseInsensitive) == 0;
    }

    // The text of a string or atom; none for NIL and lists ("nstring" of the grammar).
    std::optional<QByteArray> nstring() const
    {
        if (kind == Kind::String || kind == Kind::Atom)
            return text;
        return std::nullopt;
    }
    // An unsigned number written as an atom (or, leniently, as a string of digits).
    std::optional<quint64> number() const;

    const Value &at(std::size_t i) const;
    std::size_t size() const { return items.size(); }
};

} // namespace mail::imap
