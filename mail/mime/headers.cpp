/*
 * Keeps an ordered list of raw header fields and edits it by name. Every lookup goes through
 * sameName, so matching ignores ASCII case. set and append drop an invalid name without any
 * change, and otherwise store the value already folded by foldedRawValue, so the stored form is
 * the one written out. value() strips the fold breaks again. toBytes writes each stored CRLF or
 * lone LF in the caller's newline style.
 */
#include "mail/mime/headers.h"

namespace mail {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    // The size check turns away names of different length before the case-insensitive compare
    // runs.
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isValidName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // Control bytes, the space, DEL, 8-bit bytes and the colon are refused, since any of them
        // would end or corrupt the "Name:" prefix.
        if (b <= 0x20 || b >= 0x7F || b == ':')
            return false;
    }
    return true;
}

// " value", folded at blanks so lines stay within 78 characters where the blanks allow it. Line
// breaks inside the value are turned into blanks first: a value can never start a new header.
QByteArray foldedRawValue(const QByteArray &name, const QByteArray &value)
{
    QByteArray flat = value;
    for (char &c : flat)
        if (c == '\r' || c == '\n')
            c = ' ';
    constexpr qsizetype limit = 78;
    QByteArray out = " ";
    // Starts the count with the name, the colon and the leading blank already on the line, so
    // "Subject" starts at 9.
    qsizetype lineLength = name.size() + 2; // "Name: "
    qsizetype i = 0;
    while (i < flat.size()) {
        // The next word with the blanks that lead it.
        qsizetype end = i;
        while (end < flat.size() && (flat.at(end) == ' ' || flat.at(end) == '\t'))
            ++end;
        while (end < flat.size() && flat.at(end) != ' ' && flat.at(end) != '\t')
            ++end;
        const QByteArrayView piece = QByteArrayView(flat).sliced(i, end - i);
        const bool startsWithBlank = piece.startsWith(' ') || piece.startsWith('\t');
        // A break goes only before a piece that begins with a blank, so that blank opens the
        // continuation line, and a word longer than the limit is never split. Example: a line
        // already at 75 characters followed by " word" (5) gives 80 > 78, so CRLF is written first
        // and the line count restarts at 5.
        if (startsWithBlank && lineLength + piece.size() > limit && lineLength > 1) {
            out.append("\r\n");
            lineLength = 0;
        }
        out.append(piece);
        lineLength += piece.size();
        i = end;
    }
    return out;
}

} // namespace

QByteArray HeaderField::value() const
{
    // Most fields sit on one line: then the value is the raw value trimmed, shared when no
    // blank needs to go.
    if (!rawValue.contains('\n') && !rawValue.contains('\r'))
        return rawValue.trimmed();
    // A folded value drops every CR and LF but keeps the blank that followed each break, so "a\r\n
    // b" becomes "a b".
    QByteArray out;
    out.reserve(rawValue.size());
    for (const char c : rawValue)
        if (c != '\r' && c != '\n')
            out.append(c);
    return out.trimmed();
}

bool Headers::contains(QByteArrayView name) const
{
    for (const HeaderField &field : _fields)
        if (sameName(field.name, name))
            return true;
    return false;
}

std::optional<QByteArray> Headers::first(QByteArrayView name) const
{
    for (const HeaderField &field : _fields)
        if (sameName(field.name, name))
            return field.value();
    return std::nullopt;
}

QList<QByteArray> Headers::all(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const HeaderField &field : _fields)
        if (sameName(field.name, name))
            values.append(field.value());
    return values;
}

void Headers::set(const QByteArray &name, const QByteArray &value)
{
    if (!isValidName(name))
        return;
    HeaderField field{name, foldedRawValue(name, value)};
    bool placed = false;
    // The list is walked once. The first match is overwritten in place. Later matches are removed
    // without advancing i, so the field that shifts into slot i is checked next.
    for (qsizetype i = 0; i < _fields.size();) {
        if (!sameName(_fields.at(i).name, name)) {
            ++i;
        } else if (!placed) {
            _fields[i] = field;
            placed = true;
            ++i;
        } else {
            _fields.removeAt(i);
        }
    }
    if (!placed)
        _fields.append(field);
}

void Headers::append(const QByteArray &name, const QByteArray &value)
{
    if (!isValidName(name))
        return;
    _fields.append(HeaderField{name, foldedRawValue(name, value)});
}

bool Headers::remove(QByteArrayView name)
{
    // removeIf returns the number of fields removed, and any count above zero means the name was
    // present.
    return _fields.removeIf([&](const HeaderField &field) { return sameName(field.name, name); }) >
           0;
}

QByteArray Headers::toBytes(QByteArrayView newline) const
{
    QByteArray out;
    for (const HeaderField &field : _fields) {
        out.append(field.name).append(':');
        // Folds inside the value follow the block's newline style.
        const QByteArray &raw = field.rawValue;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            const char c = raw.at(i);
            // A CRLF pair is one break and a lone LF is another; a lone CR is copied as it is.
            if (c == '\r' && i + 1 < raw.size() && raw.at(i + 1) == '\n') {
                out.append(newline);
                ++i;
            } else if (c == '\n') {
                out.append(newline);
            } else {
                out.append(c);
            }
        }
        // Each field ends with the newline. The blank line that closes the block is left to the
        // caller.
        out.append(newline);
    }
    return out;
}

} // namespace mail
