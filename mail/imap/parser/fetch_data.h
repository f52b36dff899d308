#pragma once

#include "mail/imap/parser/value.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace mail::imap {

// One address of an ENVELOPE (RFC 3501 section 7.4.2). Names are still raw header bytes
// (possibly RFC 2047 encoded words); a group start has no host, a group end neither name nor
// mailbox.
struct EnvelopeAddress
{
    QByteArray name;
    QByteArray mailbox;
    QByteArray host;
    bool isGroupStart() const { return host.isEmpty() && !mailbox.isEmpty(); }
    bool isGroupEnd() const { return host.isEmpty() && mailbox.isEmpty(); }
    QByteArray email() const { return host.isEmpty() ? mailbox : mailbox + '@' + host; }
};

struct Envelope
{
    QByteArray date; // as sent, RFC 5322 form
    QByteArray subject;
    std::vector<EnvelopeAddress> from, sender, replyTo, to, cc, bcc;
    QByteArray inReplyTo;
    QByteArray messageId;
};

Envelope parseEnvelope(const Value &list);

// One node of a BODYSTRUCTURE (RFC 3501 section 7.4.2, body extension data included).
// `section` is the IMAP part number used in BODY[section]: "1", "1.2", ...; the root of a
// multipart message has none. A message/rfc822 part holds its message's body as its one child.
struct BodyStructure
{
    QByteArray type;    // lower case: "text", "multipart", ...
    QByteArray subtype; // lower case: "plain", "alternative", ...
    std::vector<std::pair<QByteArray, QByteArray>> parameters; // names in lower case
    QByteArray id;
    QByteArray description;
    QByteArray encoding; // lower case
    std::optional<qint64> size;
    std::optional<qint64> lines;
    QByteArray disposition; // lower case: "attachment", "inline", or empty
    std::vector<std::pair<QByteArray, QByteArray>> dispositionParameters;
    QByteArray section;
    std::shared_ptr<Envelope> messageEnvelope; // message/rfc822 only
    std::vector<BodyStructure> children;

    bool isMultipart() const { return type == "multipart"; }
    QByteArray parameter(const QByteArray &name) const;            // lower-case name
    QByteArray dispositionParameter(const QByteArray &name) const; // lower-case name
};

BodyStructure parseBodyStructure(const Value &list);

// Everything one FETCH response said about one message. Items the server did not send stay
// absent. Sections are keyed by their upper-case section text without "BODY[" and the origin:
// "" (whole message), "HEADER.FIELDS (REFERENCES)", "1.2".
struct FetchData
{
    quint32 sequence = 0;
    std::optional<quint32> uid;
    std::optional<QByteArrayList> flags;
    std::optional<qint64> size;
    std::optional<QDateTime> internalDate;
    std::optional<quint64> modSequence;
    std::optional<Envelope> envelope;
    std::optional<BodyStructure> bodyStructure;
    std::map<QByteArray, QByteArray> sections;

    const QByteArray *section(const QByteArray &name) const;
};

// `items` is the parenthesised list after "* n FETCH".
FetchData parseFetch(quint32 sequence, const Value &items);

// "17-Jul-1996 02:44:25 -0700" -> UTC date-time, invalid when unreadable.
QDateTime parseInternalDate(const QByteArray &text);

} // namespace mail::imap
