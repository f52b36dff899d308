#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace mail {

// One mailbox address of a header (From, To, ...): an optional personal name and the e-mail.
// A plain value; groups ("Team: a@x, b@y;") are flattened into their members when parsed.
struct Address
{
    std::optional<QString> name; // decoded personal name; none when the header had none (or "")
    QString email;               // addr-spec as written ("local@domain"), not lower-cased

    Address() = default;
    explicit Address(QString email, std::optional<QString> name = std::nullopt);

    bool isEmpty() const { return email.trimmed().isEmpty(); }

    // The header form: the bare address, or the name (quoted when it needs quotes, as RFC 2047
    // encoded words when it is not ASCII) followed by the address in angle brackets.
    QString toHeader() const;
    // For people: "Name <e-mail>" or the e-mail alone; never encoded.
    QString toDisplay() const;

    // Parses an address-list header value. Accepts the raw header text as received (encoded words
    // are decoded, raw 8-bit bytes are taken as UTF-8 or a fallback charset) or already decoded
    // text. Never fails: what cannot be read as an address is left out.
    static QList<Address> parseList(const QByteArray &headerValue);
    static QList<Address> parseList(const QString &text);

    // The header form of every address, joined with ", ".
    static QString listToHeader(const QList<Address> &addresses);

    friend bool operator==(const Address &, const Address &) = default;
};

using AddressList = QList<Address>;

} // namespace mail
