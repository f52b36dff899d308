#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace mail {

// One header field exactly as received: its name and the bytes after the colon up to (not
// including) the line end that closes the field, folding line breaks and leading blank kept.
struct HeaderField
{
    QByteArray name;
    QByteArray rawValue;

    // The value unfolded (CR and LF removed) with surrounding white space trimmed; not decoded.
    QByteArray value() const;

    friend bool operator==(const HeaderField &, const HeaderField &) = default;
};

// An ordered header block; names are matched without regard to ASCII case. A plain value.
class Headers
{
public:
    Headers() = default;
    explicit Headers(QList<HeaderField> fields) : _fields(std::move(fields)) {}

    const QList<HeaderField> &fields() const { return _fields; }
    bool isEmpty() const { return _fields.isEmpty(); }
    qsizetype size() const { return _fields.size(); }

    bool contains(QByteArrayView name) const;
    // `value()` of the first field with that name, or none.
    std::optional<QByteArray> first(QByteArrayView name) const;
    // `value()` of every field with that name, in order.
    QList<QByteArray> all(QByteArrayView name) const;

    // Replaces the first field of that name in place (keeping its position) and drops the other
    // fields of that name; appends when there is none. `value` is raw header text (already
    // encoded where it needs to be); a long value is folded at blanks so no line passes 78
    // characters where a blank allows it, which `value()` undoes.
    void set(const QByteArray &name, const QByteArray &value);
    void append(const QByteArray &name, const QByteArray &value);
    // Removes every field of that name; whether there was one.
    bool remove(QByteArrayView name);

    // "Name:rawValue" + newline for every field, in order (no blank line at the end).
    QByteArray toBytes(QByteArrayView newline = "\r\n") const;

    friend bool operator==(const Headers &, const Headers &) = default;

private:
    QList<HeaderField> _fields;
};

} // namespace mail
