/*
 * Converts between Address values and address header text. parseList unfolds and trims the raw
 * header, turns bytes that are not valid UTF-8 into UTF-8 with GMime's 8-bit fallback, and parses
 * the text with GMime. collect then flattens the result into mailboxes. toHeader picks the bare
 * address, a plain name, a quoted name or RFC 2047 encoded words for the name; listToHeader joins
 * the results. ensureGMime runs before the first GMime call.
 */
#include "mail/mime/address.h"

#include "mail/mime/codecs.h"
#include "mail/mime/gmime_util.h"

#include <QStringDecoder>

namespace mail {

using detail::ensureGMime;

Address::Address(QString email, std::optional<QString> name)
    : name(std::move(name)), email(std::move(email))
{}

namespace {

// Names with these characters need quotes; "Doe, John" is quoted because of the comma. Blanks are
// not in the set, so "John Doe" stays bare.
bool needsQuoting(const QString &name)
{
    for (const QChar c : name) {
        switch (c.unicode()) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
        case ':':
        case ';':
        case '@':
        case '\\':
        case ',':
        case '.':
        case '"':
            return true;
        default:
            break;
        }
    }
    return false;
}

bool isPrintableAscii(const QString &text)
{
    // Any control or non-ASCII character, such as U+00E9, sends the name to encoded words.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

// Recurses into group members, so groups nested at any depth are flattened in order. Entries that
// are neither groups nor mailboxes are skipped.
void collect(InternetAddressList *list, QList<Address> &out)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(address))
            continue;
        const QString email =
            detail::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))
                .trimmed();
        QString name = detail::fromUtf8(internet_address_get_name(address)).trimmed();
        // An entry is kept if it has a name or an address; a name without an address still yields
        // an entry with an empty email.
        if (email.isEmpty() && name.isEmpty())
            continue;
        Address entry(email);
        if (!name.isEmpty())
            entry.name = name;
        out.append(entry);
    }
}

} // namespace

QString Address::toHeader() const
{
    // A blank name gives the bare address. A name that is not blank is used untrimmed.
    if (!name || name->trimmed().isEmpty())
        return email;
    const QString display = *name;
    QString phrase;
    // An ASCII name that contains "=?" is encoded too, so a reader does not decode it as an
    // encoded word.
    if (!isPrintableAscii(display) || display.contains(u"=?")) {
        phrase = QString::fromLatin1(encodeHeaderText(display));
    } else if (needsQuoting(display)) {
        QString escaped = display;
        // Backslashes are doubled first; the other order would double the backslashes added before
        // quotes. a"b becomes "a\"b".
        escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"))
            .replace(QStringLiteral("\""), QStringLiteral("\\\""));
        phrase = u'"' + escaped + u'"';
    } else {
        phrase = display;
    }
    return phrase + QStringLiteral(" <") + email + u'>';
}

QString Address::toDisplay() const
{
    if (!name || name->trimmed().isEmpty())
        return email;
    return *name + QStringLiteral(" <") + email + u'>';
}

QList<Address> Address::parseList(const QByteArray &headerValue)
{
    QList<Address> out;
    QByteArray text = headerValue;
    // Unfolds folded lines by dropping CR and LF.
    text.replace('\r', "").replace('\n', "");
    text = text.trimmed();
    if (text.isEmpty())
        return out;
    ensureGMime();
    // The parser wants UTF-8; raw 8-bit text in another charset (seen in spam) is converted
    // with the library's fallback charsets first.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decodes only to test the bytes for valid UTF-8; the text itself is unused.
    [[maybe_unused]] const QString probe = utf8.decode(text);
    if (utf8.hasError()) {
        detail::GString8 converted(
            g_mime_utils_decode_8bit(nullptr, text.constData(), size_t(text.size())));
        text = QByteArray(converted.get());
    }
    InternetAddressList *list = internet_address_list_parse(nullptr, text.constData());
    // Unparseable input yields the empty list.
    if (!list)
        return out;
    collect(list, out);
    // collect has copied every string into QStrings, so the list can be released here.
    g_object_unref(list);
    return out;
}

QList<Address> Address::parseList(const QString &text)
{
    return parseList(text.toUtf8());
}

QString Address::listToHeader(const QList<Address> &addresses)
{
    QStringList parts;
    for (const Address &address : addresses)
        parts.append(address.toHeader());
    return parts.join(u", ");
}

} // namespace mail
