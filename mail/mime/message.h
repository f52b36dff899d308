#pragma once

#include "base/time.h"
#include "mail/mime/address.h"
#include "mail/mime/body_part.h"
#include "mail/mime/envelope.h"
#include "mail/mime/headers.h"
#include "mail/mime/mime_content.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>

namespace mail {

class Message;
using MessagePtr = std::shared_ptr<Message>;

// A file-like part of a message: what the reader lists and can save.
struct Attachment
{
    QString section;
    std::optional<QString> fileName;
    QString mimeType;           // lower case, "application/pdf"
    std::optional<qint64> size; // encoded bytes, as the structure reports it
    std::optional<QString> contentId;
    bool isInline = false; // disposition "inline" (an embedded picture, usually)

    friend bool operator==(const Attachment &, const Attachment &) = default;
};

// One mail message as the client holds it: a shared, mutable object with identity.
//
// What a message knows grows as it is fetched: server data (UID, sequence number, size, flags,
// envelope, body structure), then maybe its complete MIME content, or some of its parts one by
// one. Everything is optional; absent means "not known", never "empty".
//
// Ownership and threads: always held through MessagePtr; two messages are the same message only
// when they are the same object (see the threading code for "the same e-mail"). A message may be
// made in a worker (parse) and handed over; from then on it belongs to the UI thread and is not
// thread-safe. Its MimeContent is immutable and may be handed to workers (`content()`).
//
// Header access reads the message's own header block: the MIME content's headers when there is
// content (edits made with setHeader apply on top), else whatever headers were set. Decoded
// accessors (subject, addresses, date, in-reply-to) read the headers and fall back to the
// envelope when the header is missing.
class Message
{
public:
    // An empty message (no headers, no content, nothing known).
    static MessagePtr create();
    // Parses complete MIME bytes (see MimeContent::parse); never throws. The new message has the
    // content and its headers, and nothing else.
    static MessagePtr parse(QByteArray bytes);
    // A new message (new serial) with the same data as `other`; content is shared, not copied.
    static MessagePtr copyOf(const Message &other);

    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // A number unique to this object within the process, never reused (> 0).
    quint64 serial() const { return _serial; }

    // --- server data -----------------------------------------------------------------------
    std::optional<qint64> uid() const { return _uid; }
    void setUid(std::optional<qint64> uid) { _uid = uid; }
    std::optional<qint64> sequenceNumber() const { return _sequenceNumber; }
    void setSequenceNumber(std::optional<qint64> number) { _sequenceNumber = number; }
    // RFC822.SIZE: the size of the whole message on the server, in bytes.
    std::optional<qint64> size() const { return _size; }
    void setSize(std::optional<qint64> size) { _size = size; }
    std::optional<qint64> modSequence() const { return _modSequence; } // CONDSTORE (RFC 7162)
    void setModSequence(std::optional<qint64> value) { _modSequence = value; }
    // The global number the mail client gives a fetched message (account, mailbox, UIDVALIDITY
    // and UID combined).
    std::optional<qint64> guid() const { return _guid; }
    void setGuid(std::optional<qint64> guid) { _guid = guid; }
    std::optional<tolvane::Instant> internalDate() const { return _internalDate; }
    void setInternalDate(std::optional<tolvane::Instant> date) { _internalDate = date; }

    // Copies UID, sequence number, size, mod-sequence, guid, flags, internal date, envelope and
    // body structure from `other` (absent values included). Headers and content stay.
    void copyServerDataFrom(const Message &other);

    // --- flags -----------------------------------------------------------------------------
    // None when the flags were never fetched; otherwise the flag texts ("\\Seen", "$Junk", ...).
    const std::optional<QStringList> &flags() const { return _flags; }
    void setFlags(std::optional<QStringList> flags) { _flags = std::move(flags); }
    // Case-insensitive, as IMAP flags are. False when the flags are unknown.
    bool hasFlag(QStringView flag) const;
    // Adds or removes one flag; an unknown flag set becomes a known (possibly empty) one.
    void setFlag(const QString &flag, bool on);
    bool isSeen() const { return hasFlag(u"\\Seen"); }
    bool isFlagged() const { return hasFlag(u"\\Flagged"); }
    bool isDeleted() const { return hasFlag(u"\\Deleted"); }
    bool isDraft() const { return hasFlag(u"\\Draft"); }
    bool isAnswered() const { return hasFlag(u"\\Answered"); }

    // --- envelope and structure ------------------------------------------------------------
    const std::optional<Envelope> &envelope() const { return _envelope; }
    void setEnvelope(std::optional<Envelope> envelope);
    // The structure the server reported (BODYSTRUCTURE). See `parts()` for the effective tree.
    const std::optional<BodyPart> &bodyStructure() const { return _bodyStructure; }
    void setBodyStructure(std::optional<BodyPart> structure);

    // --- content ---------------------------------------------------------------------------
    // The complete MIME content, or nullptr. Safe to hand to workers.
    const MimeContentPtr &content() const { return _content; }
    // Replaces the content; the message's headers become the content's headers (earlier header
    // edits are dropped). Nullptr drops the content and keeps the headers as they are.
    void setContent(MimeContentPtr content);
    bool hasContent() const { return _content != nullptr; }

    // Parts downloaded one at a time (BODY[section]), kept with their transfer encoding undone.
    void setDownloadedPart(const QString &section, QByteArray decodedBytes);
    std::optional<QByteArray> downloadedPart(QStringView section) const;
    bool hasDownloadedParts() const { return !_downloadedParts.isEmpty(); }
    // Holds its complete MIME content or some downloaded parts.
    bool isDownloaded() const { return hasContent() || hasDownloadedParts(); }

    // --- headers ---------------------------------------------------------------------------
    const Headers &headers() const { return _headers; }
    // The first value of a header, exactly as received (unfolded and trimmed, not decoded) as
    // text (UTF-8, or Latin-1 for bytes that are not UTF-8); none when missing. Any case.
    std::optional<QString> header(QStringView name) const;
    QStringList headerValues(QStringView name) const;
    std::optional<QByteArray> rawHeader(QByteArrayView name) const;
    // Sets (replaces in place, or appends) a header. `value` is raw header text: encode it first
    // (encodeHeaderText, Address::toHeader) when it may hold non-ASCII characters.
    void setHeader(const QString &name, const QString &value);
    void removeHeader(const QString &name);

    // --- decoded header values (fall back to the envelope) ---------------------------------
    // The Subject decoded (RFC 2047), else the envelope's; computed once and kept.
    std::optional<QString> subject() const;
    // The Date header read as RFC 5322 date-time, else the envelope's date; none when neither
    // reads as a date.
    std::optional<tolvane::Instant> date() const;
    AddressList from() const;
    AddressList sender() const;
    AddressList replyTo() const;
    AddressList to() const;
    AddressList cc() const;
    AddressList bcc() const;
    // The Message-ID header as received (trimmed), else the envelope's.
    std::optional<QString> messageId() const;
    std::optional<QString> inReplyTo() const;
    std::optional<QString> references() const; // header only

    // --- parts -----------------------------------------------------------------------------
    // The effective MIME tree: the content's when there is content, else the server's body
    // structure, else nullptr.
    const BodyPart *parts() const;
    // Every node of `parts()`, depth first; the visitor returns false to skip a node's children.
    void walkParts(const std::function<bool(const BodyPart &)> &visit) const;
    // The text/plain and text/html body parts (see MimeContent::textPart), from `parts()`.
    const BodyPart *plainTextPart() const;
    const BodyPart *htmlPart() const;
    // The decoded text of the text/plain (text/html) body part, from the content or from a
    // downloaded part; none when there is none or its text cannot be decoded.
    std::optional<QString> plainText() const;
    std::optional<QString> htmlText() const;
    // A part's bytes with the transfer encoding undone, from the content or the downloaded parts.
    std::optional<QByteArray> partContent(QStringView section) const;
    // A part's text (charset from its structure), from the content or the downloaded parts.
    std::optional<QString> partText(QStringView section) const;
    // Leaves that are attachments (disposition "attachment"), or that carry a file name and are
    // not the text body parts (inline pictures, unlabelled files), in document order.
    QList<Attachment> attachments() const;
    // Whether some part has the disposition "attachment".
    bool hasAttachmentParts() const;

    // --- derived data ----------------------------------------------------------------------
    // A slot in which a higher layer keeps what it works out from this message's headers and
    // envelope (the conversation grouping keeps its keys here), so that the work is done once.
    // The slot is emptied whenever the headers, the content or the envelope change, together
    // with the decoded values above. `owner` tells users of the slot apart: a read with another
    // owner than the one that filled it gives null.
    class DerivedData
    {
    public:
        virtual ~DerivedData() = default;
    };
    DerivedData *derivedData(const void *owner) const
    {
        return _derivedOwner == owner ? _derived.get() : nullptr;
    }
    void setDerivedData(const void *owner, std::unique_ptr<DerivedData> data) const;

    // --- bytes -----------------------------------------------------------------------------
    // The message as MIME bytes. With content and no header edits: exactly the parsed bytes.
    // After header edits: the edited header block followed by the original body, byte for byte,
    // in the content's newline style. Without content: the header block and a blank line.
    QByteArray toBytes() const;
    // The bytes to transmit over SMTP: `toBytes` without the Bcc header, which must not reach
    // the recipients (the Bcc addresses go only into the SMTP envelope).
    QByteArray toBytesWithoutBcc() const;

private:
    Message();

    struct DecodedCache
    {
        std::optional<std::optional<QString>> subject;
        std::optional<std::optional<tolvane::Instant>> date;
        std::optional<AddressList> from, sender, replyTo, to, cc, bcc;
    };

    AddressList addressesFor(QByteArrayView name, std::optional<AddressList> DecodedCache::*slot,
                             const AddressList Envelope::*fallback) const;
    const BodyPart *textPart(QStringView subtype) const;
    void headersChanged();
    QByteArray serialise(const Headers &headers, bool edited) const;

    quint64 _serial;
    std::optional<qint64> _uid;
    std::optional<qint64> _sequenceNumber;
    std::optional<qint64> _size;
    std::optional<qint64> _modSequence;
    std::optional<qint64> _guid;
    std::optional<tolvane::Instant> _internalDate;
    std::optional<QStringList> _flags;
    std::optional<Envelope> _envelope;
    std::optional<BodyPart> _bodyStructure;
    MimeContentPtr _content;
    QHash<QString, QByteArray> _downloadedParts;
    Headers _headers;
    bool _headersEdited = false;
    mutable DecodedCache _cache;
    mutable std::unique_ptr<DerivedData> _derived;
    mutable const void *_derivedOwner = nullptr;
};

} // namespace mail
