#pragma once

#include "base/time.h"
#include "mail/mime/address.h"
#include "mail/mime/message.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace mail {

// Composes a new message. Headers are written in this order: From, Sender, Reply-To, To, Cc,
// Bcc, Date, Message-Id, Subject, the extra headers, MIME-Version, Content-Type,
// Content-Transfer-Encoding. Names and subjects outside ASCII become RFC 2047 encoded words;
// attachment file names use RFC 2231. Lines end in CRLF.
//
// Body: one text/plain part (also when neither text is set: an empty one), or text/html alone,
// or multipart/alternative (plain first) when both texts are set; with attachments all of that
// goes into a multipart/mixed, followed by the attachments (base64).
//
// A Date of the time of building and a Message-ID are added when not given. A generated
// Message-ID is "<" + 18 random characters of [0-9_a-z-A-Z] + "@" + the domain of the first
// From address (or "localhost") + ">".
//
// Plain value; `build` and `toBytes` may run in any thread.
class MessageBuilder
{
public:
    enum class TextEncoding {
        eightBit, // 8bit when the text is not ASCII and its lines allow it, else quoted-printable
        sevenBit, // 7bit for ASCII, quoted-printable otherwise
    };

    struct AttachmentFile
    {
        QString fileName;
        QByteArray bytes;
        std::optional<QString> mimeType;  // guessed from the file name when none
        std::optional<QString> contentId; // without brackets; set for inline pictures
        bool isInline = false;
    };

    MessageBuilder &setFrom(AddressList from);
    MessageBuilder &setSender(std::optional<Address> sender);
    MessageBuilder &setReplyTo(AddressList replyTo);
    MessageBuilder &setTo(AddressList to);
    MessageBuilder &setCc(AddressList cc);
    MessageBuilder &setBcc(AddressList bcc);
    MessageBuilder &setSubject(std::optional<QString> subject);
    MessageBuilder &setDate(std::optional<tolvane::Instant> date);
    // As it goes into the header; angle brackets are added when missing.
    MessageBuilder &setMessageId(std::optional<QString> messageId);
    MessageBuilder &setPlainText(std::optional<QString> text);
    MessageBuilder &setHtmlText(std::optional<QString> html);
    MessageBuilder &setTextEncoding(TextEncoding encoding);
    MessageBuilder &addAttachment(AttachmentFile attachment);
    // A further header; `value` is raw header text (encode it first when needed). A later header
    // of the same name is written too (both are kept).
    MessageBuilder &addHeader(QString name, QString value);

    // The message with its MIME content (parsed back from `toBytes`).
    MessagePtr build() const;
    QByteArray toBytes() const;

    // "<18 random characters>@domain>" as described above.
    static QString generateMessageId(const AddressList &from);
    // The content type for a file name by its extension; "application/octet-stream" when unknown.
    static QString guessMimeType(const QString &fileName);

private:
    AddressList _from, _replyTo, _to, _cc, _bcc;
    std::optional<Address> _sender;
    std::optional<QString> _subject;
    std::optional<tolvane::Instant> _date;
    std::optional<QString> _messageId;
    std::optional<QString> _plainText;
    std::optional<QString> _htmlText;
    TextEncoding _textEncoding = TextEncoding::eightBit;
    QList<AttachmentFile> _attachments;
    QList<std::pair<QString, QString>> _extraHeaders;
};

} // namespace mail
