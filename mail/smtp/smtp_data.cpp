/*
 * Prepares a message for the SMTP envelope and data phase: envelope recipients without duplicates,
 * line ends made CRLF, dot-stuffing for DATA, detection of 8-bit bytes, and refusal of addresses
 * holding characters that could break a command line.
 */
#include "mail/smtp/smtp_data.h"

#include <QSet>

namespace mail::smtp {

QStringList envelopeRecipients(const Message &message)
{
    QStringList out;
    QSet<QString> seen;
    const auto take = [&](const AddressList &list) {
        for (const Address &address : list) {
            const QString email = address.email.trimmed();
            if (email.isEmpty())
                continue;
            // Duplicates are matched by case-folded address and the first spelling seen is kept,
            // To before Cc before Bcc.
            const QString key = email.toCaseFolded();
            if (seen.contains(key))
                continue;
            seen.insert(key);
            out << email;
        }
    };
    const std::pair<QByteArrayView, AddressList (Message::*)() const> fields[] = {
        {"To", &Message::to}, {"Cc", &Message::cc}, {"Bcc", &Message::bcc}};
    for (const auto &[name, accessor] : fields) {
        // Every field of the name counts: a second Bcc line must not lose its recipients.
        const QList<QByteArray> values = message.headers().all(name);
        // With no raw field of that name, the message's own accessor supplies the addresses.
        if (values.isEmpty()) {
            take((message.*accessor)());
            continue;
        }
        for (const QByteArray &value : values)
            take(Address::parseList(value));
    }
    return out;
}

QByteArray withCrlfLineEnds(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 32 + 2);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // A CR, a CRLF and a lone LF each become one CRLF; example: "a\rb\n" becomes "a\r\nb\r\n".
        if (c == '\r') {
            out.append("\r\n");
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out.append("\r\n");
        } else {
            out.append(c);
        }
    }
    // A last line without an end gets CRLF; empty input stays empty.
    if (!out.isEmpty() && !out.endsWith("\r\n"))
        out.append("\r\n");
    return out;
}

QByteArray dotStuffed(QByteArrayView crlfBytes)
{
    QByteArray out;
    out.reserve(crlfBytes.size() + crlfBytes.size() / 64 + 8);
    bool lineStart = true;
    for (const char c : crlfBytes) {
        // A dot at a line start is doubled, so the server does not take the line for the end
        // marker.
        if (lineStart && c == '.')
            out.append('.');
        out.append(c);
        lineStart = c == '\n';
    }
    // The body always ends with CRLF before the closing "." line, even when the input lacked one.
    if (!lineStart)
        out.append("\r\n");
    out.append(".\r\n");
    return out;
}

bool isEightBit(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

bool isSafeEnvelopeAddress(const QString &address)
{
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        // Control characters, DEL, angle brackets and the Unicode line separators are refused,
        // since they could end or split the MAIL FROM or RCPT TO line.
        if (u < 0x20 || u == 0x7F || u == u'<' || u == u'>' || u == 0x2028 || u == 0x2029 ||
            u == 0x85)
            return false;
    }
    return true;
}

} // namespace mail::smtp
