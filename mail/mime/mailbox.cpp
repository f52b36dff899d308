/*
 * Maps LIST attributes to mailbox flags and converts folder names between display text and
 * modified UTF-7, which Mailbox's two factories rely on. fromPath always derives the wire spelling
 * by encoding. fromEncodedPath decodes the wire spelling and keeps it as the path when decoding
 * fails. The encoder writes base64 of UTF-16 code units with ',' where standard base64 has '/'.
 * The decoder rejects malformed shifts, leftover bits, encoded printable ASCII and unpaired
 * surrogates.
 */
#include "mail/mime/mailbox.h"

#include <QByteArray>

namespace mail {

std::optional<MailboxFlag> mailboxFlagForAttribute(QStringView attribute)
{
    // Compared without case, so "\sent" and "\SENT" both give MailboxFlag::sent. Attributes
    // outside the table give none.
    static const struct
    {
        const char16_t *name;
        MailboxFlag flag;
    } table[] = {
        {u"\\Inbox", MailboxFlag::inbox},       {u"\\Sent", MailboxFlag::sent},
        {u"\\Drafts", MailboxFlag::drafts},     {u"\\Trash", MailboxFlag::trash},
        {u"\\Junk", MailboxFlag::junk},         {u"\\Archive", MailboxFlag::archive},
        {u"\\Flagged", MailboxFlag::flagged},   {u"\\All", MailboxFlag::all},
        {u"\\Noselect", MailboxFlag::noSelect}, {u"\\NonExistent", MailboxFlag::nonExistent},
    };
    for (const auto &entry : table)
        if (attribute.compare(QStringView(entry.name), Qt::CaseInsensitive) == 0)
            return entry.flag;
    return std::nullopt;
}

namespace {

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of base64Alphabet: the index of c, or -1 for any character outside it, including '/'
// and '='.
int base64Value(char16_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

} // namespace

QString encodeModifiedUtf7(QStringView name)
{
    QString out;
    out.reserve(name.size());
    qsizetype i = 0;
    while (i < name.size()) {
        const char16_t c = name.at(i).unicode();
        // '&' alone opens a shift, so a literal one is written as "&-".
        if (c == '&') {
            out.append(u"&-");
            ++i;
            continue;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out.append(QChar(c));
            ++i;
            continue;
        }
        // A run of characters outside printable ASCII, as base64 of their UTF-16 code units.
        out.append(u'&');
        // Unwritten bits sit in the low bitCount bits. Each 16-bit code unit is pushed in, and
        // full 6-bit groups are taken from the top. Example: "ä" (U+00E4) gives 16 bits. Two
        // groups of six leave 4 bits, which are padded with two zero bits, so the output is
        // "&AOQ-".
        quint32 bits = 0;
        int bitCount = 0;
        while (i < name.size() && (name.at(i).unicode() < 0x20 || name.at(i).unicode() > 0x7E)) {
            bits = (bits << 16) | name.at(i).unicode();
            bitCount += 16;
            while (bitCount >= 6) {
                bitCount -= 6;
                out.append(QLatin1Char(base64Alphabet[(bits >> bitCount) & 0x3F]));
            }
            // Keeps only the bits not yet written. At most 4 remain, so bits never holds more than
            // 20 and cannot overflow.
            bits &= (1u << bitCount) - 1;
            ++i;
        }
        // Leftover bits are padded with zeros on the right to make one last 6-bit group.
        if (bitCount > 0)
            out.append(QLatin1Char(base64Alphabet[(bits << (6 - bitCount)) & 0x3F]));
        // The '-' always closes the shift, even when the next character could not be read as
        // base64.
        out.append(u'-');
    }
    return out;
}

std::optional<QString> decodeModifiedUtf7(QStringView encoded)
{
    QString out;
    out.reserve(encoded.size());
    qsizetype i = 0;
    while (i < encoded.size()) {
        const char16_t c = encoded.at(i).unicode();
        // Raw characters outside printable ASCII cannot appear in modified UTF-7, so the whole
        // name is rejected.
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        if (c != '&') {
            out.append(QChar(c));
            ++i;
            continue;
        }
        ++i;
        // "&-" is the escape for a literal '&', not an empty shift.
        if (i < encoded.size() && encoded.at(i) == u'-') {
            out.append(u'&');
            ++i;
            continue;
        }
        // Each base64 character adds 6 bits, and every 16 gathered bits form one UTF-16 code unit.
        // Example: "AOQ" gives 18 bits. The top 16 are 0x00E4, and the 2 leftover bits are zero,
        // so they pass the padding check.
        quint32 bits = 0;
        int bitCount = 0;
        qsizetype units = 0;
        bool closed = false;
        while (i < encoded.size()) {
            const char16_t d = encoded.at(i).unicode();
            ++i;
            if (d == '-') {
                closed = true;
                break;
            }
            const int value = base64Value(d);
            if (value < 0)
                return std::nullopt;
            bits = (bits << 6) | quint32(value);
            bitCount += 6;
            if (bitCount >= 16) {
                bitCount -= 16;
                const char16_t unit = char16_t((bits >> bitCount) & 0xFFFF);
                bits &= (1u << bitCount) - 1;
                // Printable ASCII must stand for itself; encoding it is not modified UTF-7.
                if (unit >= 0x20 && unit <= 0x7E)
                    return std::nullopt;
                out.append(QChar(unit));
                ++units;
            }
        }
        // Leftover bits must be padding: fewer than 6 and all zero.
        if (!closed || units == 0 || bitCount >= 6 || bits != 0)
            return std::nullopt;
    }
    // Surrogates must pair up.
    for (qsizetype k = 0; k < out.size(); ++k) {
        // A high surrogate must be followed directly by a low one. The pair is skipped as one
        // unit, so a low surrogate reached on its own is rejected.
        if (out.at(k).isHighSurrogate()) {
            if (k + 1 >= out.size() || !out.at(k + 1).isLowSurrogate())
                return std::nullopt;
            ++k;
        } else if (out.at(k).isLowSurrogate()) {
            return std::nullopt;
        }
    }
    return out;
}

QString Mailbox::name() const
{
    if (!delimiter)
        return path;
    QString trimmed = path;
    // Trailing delimiters are dropped first, so "Archive/2024/" gives "2024". A path without the
    // delimiter comes back whole.
    while (trimmed.size() > 1 && trimmed.endsWith(*delimiter))
        trimmed.chop(1);
    const qsizetype at = trimmed.lastIndexOf(*delimiter);
    return at < 0 ? trimmed : trimmed.mid(at + 1);
}

bool Mailbox::isSelectable() const
{
    return !flags.testFlag(MailboxFlag::noSelect) && !flags.testFlag(MailboxFlag::nonExistent);
}

Mailbox Mailbox::fromEncodedPath(const QString &encodedPath, std::optional<QChar> delimiter,
                                 MailboxFlags flags)
{
    // The counter fields stay unset here.
    Mailbox mailbox;
    mailbox.encodedPath = encodedPath;
    mailbox.path = decodeModifiedUtf7(encodedPath).value_or(encodedPath);
    mailbox.delimiter = delimiter;
    mailbox.flags = flags;
    return mailbox;
}

Mailbox Mailbox::fromPath(const QString &path, std::optional<QChar> delimiter, MailboxFlags flags)
{
    Mailbox mailbox;
    mailbox.path = path;
    // The wire spelling always comes from encoding, so it can differ from a spelling the server
    // used for the same folder. For example, "&AOQ-&AOQ-" decodes fine but re-encodes as a single
    // shift.
    mailbox.encodedPath = encodeModifiedUtf7(path);
    mailbox.delimiter = delimiter;
    mailbox.flags = flags;
    return mailbox;
}

} // namespace mail
