/*
 * Composes an outgoing message as CRLF bytes: the setters only store values, and nothing is
 * checked or encoded until toBytes runs. toBytes writes the header block in a fixed order, then
 * builds the body as a tree of Part values, each a header block plus body bytes that are already
 * transfer-encoded. Text leaves get normalised newlines and 7bit, 8bit or quoted-printable;
 * attachments get base64 and RFC 2231 file name parameters; multipart wraps children under a
 * random boundary. The top Part's own headers are merged into the message header block, and build
 * parses the finished bytes back into a Message.
 */
#include "mail/mime/message_builder.h"

#include "mail/mime/codecs.h"
#include "mail/mime/headers.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>

namespace mail {

namespace {

// Every line end this file writes is CRLF, header blocks included.
const QByteArray crlf = "\r\n";

// A MIME entity ready to write, whose body is already transfer-encoded with CRLF lines.
struct Part
{
    Headers headers;
    QByteArray body;

    // Headers, then CRLF, then the body as is, so the body must already be encoded.
    QByteArray toBytes() const { return headers.toBytes(crlf) + crlf + body; }
};

// Each character is drawn uniformly from `alphabet` with the OS-seeded system generator, so the
// text is not predictable from earlier runs.
QString randomText(qsizetype length, QStringView alphabet)
{
    QString out;
    out.reserve(length);
    QRandomGenerator *random = QRandomGenerator::system();
    for (qsizetype i = 0; i < length; ++i)
        out.append(alphabet.at(qsizetype(random->bounded(quint32(alphabet.size())))));
    return out;
}

// Turns every CR, LF and CRLF into CRLF in the UTF-8 bytes: "a\rb\nc\r\nd" becomes
// "a\r\nb\r\nc\r\nd". A CR directly followed by LF counts as one break, not two.
QByteArray normaliseNewlines(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // About 3% headroom for the CRs that bare LFs gain.
    out.reserve(utf8.size() + utf8.size() / 32);
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c == '\r') {
            out.append(crlf);
            if (i + 1 < utf8.size() && utf8.at(i + 1) == '\n')
                ++i;
        } else if (c == '\n') {
            out.append(crlf);
        } else {
            out.append(c);
        }
    }
    return out;
}

// Quoted-printable of CRLF text: CRLF pairs stay hard line breaks, and every byte that is not
// printable ASCII, plus '=' itself, becomes "=XX" in upper-case hex.
QByteArray quotedPrintable(const QByteArray &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    qsizetype lineLength = 0;
    // Inserts a soft break "=\r\n" before any piece that would take the line past 75 characters,
    // so a line with its trailing "=" stays within 76. An escape is put as one piece, so "=XX" is
    // never split across a break.
    auto put = [&](QByteArrayView piece) {
        if (lineLength + piece.size() > 75) {
            out.append("=\r\n");
            lineLength = 0;
        }
        out.append(piece);
        lineLength += piece.size();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text.at(i));
        // Space or tab just before a line end or the end of the text is escaped, because trailing
        // whitespace may be stripped in transit: "a \r\n" gives "a=20\r\n".
        const bool atLineEnd = i + 1 >= text.size() || text.at(i + 1) == '\r';
        // A CR that is not followed by LF is not a break and falls through to the escape branch as
        // "=0D"; a bare LF likewise becomes "=0A".
        if (b == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            out.append(crlf);
            lineLength = 0;
            ++i;
        } else if ((b == ' ' || b == '\t') && !atLineEnd) {
            put(QByteArray(1, char(b)));
        } else if (b >= 33 && b <= 126 && b != '=') {
            put(QByteArray(1, char(b)));
        } else {
            const char escaped[3] = {'=', hex[b >> 4], hex[b & 15]};
            put(QByteArrayView(escaped, 3));
        }
    }
    return out;
}

// False as soon as one line passes 998 bytes before its LF. The CR of a CRLF counts toward the
// 998.
bool linesFit(const QByteArray &text)
{
    qsizetype length = 0;
    for (const char c : text) {
        if (c == '\n')
            length = 0;
        else if (++length > 998)
            return false;
    }
    return true;
}

// One text/plain or text/html leaf with charset utf-8. It uses 7bit when every byte is ASCII, no
// line is too long and there is no NUL. Otherwise it uses 8bit only in eightBit mode under the
// same line and NUL rules, and else quoted-printable. So sevenBit mode with "é" gives
// quoted-printable, and a 999-byte line or a NUL gives quoted-printable in either mode.
Part textPart(const QString &subtype, const QString &text, MessageBuilder::TextEncoding mode)
{
    const QByteArray bytes = normaliseNewlines(text);
    bool ascii = true;
    bool hasNul = false;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        if (c == '\0')
            hasNul = true;
    }
    Part part;
    part.headers.append("Content-Type", "text/" + subtype.toLatin1() + "; charset=utf-8");
    const bool fits = linesFit(bytes) && !hasNul;
    QByteArray encoding;
    if (ascii && fits) {
        encoding = "7bit";
        part.body = bytes;
    } else if (mode == MessageBuilder::TextEncoding::eightBit && fits) {
        encoding = "8bit";
        part.body = bytes;
    } else {
        encoding = "quoted-printable";
        part.body = quotedPrintable(bytes);
    }
    part.headers.append("Content-Transfer-Encoding", encoding);
    return part;
}

// An RFC 2231 attribute character: printable ASCII other than space, the MIME specials, '*', '\''
// and '%'; anything else is percent-encoded.
bool isTokenChar(char16_t c)
{
    if (c <= 0x20 || c >= 0x7F)
        return false;
    return !QStringView(u"()<>@,;:\\\"/[]?=*'%").contains(QChar(c));
}

// One parameter: name="value" for ASCII values, RFC 2231 (name*=UTF-8''...) otherwise, with
// continuations (name*0*=, name*1*=) so no piece gets long.
QByteArray parameter(const QByteArray &name, const QString &value)
{
    bool ascii = true;
    for (const QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            ascii = false;
    // The plain quoted form is used only for printable ASCII up to 60 characters. Backslash and
    // quote are escaped, so a"b gives name="a\"b".
    if (ascii && value.size() <= 60) {
        QString escaped = value;
        escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"))
            .replace(QStringLiteral("\""), QStringLiteral("\\\""));
        return name + "=\"" + escaped.toLatin1() + '"';
    }
    static const char hex[] = "0123456789ABCDEF";
    // Otherwise the UTF-8 bytes are percent-encoded into chunks of at most 50 characters; a "%XX"
    // triple is appended whole, so it never straddles two chunks. Bytes of 0x80 and above fail
    // isTokenChar and are always escaped.
    QList<QByteArray> chunks{QByteArray()};
    for (const char ch : value.toUtf8()) {
        const auto b = static_cast<unsigned char>(ch);
        QByteArray piece;
        if (isTokenChar(b))
            piece.append(char(b));
        else
            piece.append('%').append(hex[b >> 4]).append(hex[b & 15]);
        if (chunks.last().size() + piece.size() > 50)
            chunks.append(QByteArray());
        chunks.last().append(piece);
    }
    // One chunk gives a single parameter: "é.txt" becomes filename*=UTF-8''%C3%A9.txt.
    if (chunks.size() == 1)
        return name + "*=UTF-8''" + chunks.first();
    // Several chunks become name*0*=UTF-8''…; name*1*=…, joined with "; " inside the same header
    // value; only the first carries the charset prefix.
    QByteArrayList pieces;
    for (qsizetype i = 0; i < chunks.size(); ++i)
        pieces.append(name + '*' + QByteArray::number(i) + "*=" + (i == 0 ? "UTF-8''" : "") +
                      chunks.at(i));
    return pieces.join("; ");
}

// Base64 cut into 76-character lines, each ending in CRLF, the last one too. Empty input gives
// empty output.
QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out.append(QByteArrayView(encoded).sliced(i, std::min<qsizetype>(76, encoded.size() - i)))
            .append(crlf);
    return out;
}

// An attachment leaf, always base64. The file name goes both into Content-Type "name" and
// Content-Disposition "filename", and a Content-ID is wrapped in angle brackets.
Part attachmentPart(const MessageBuilder::AttachmentFile &file)
{
    Part part;
    // guessMimeType runs even when a type is given, because value_or evaluates its argument first.
    const QString type = file.mimeType.value_or(MessageBuilder::guessMimeType(file.fileName));
    part.headers.append("Content-Type", type.toLatin1() + "; " + parameter("name", file.fileName));
    part.headers.append("Content-Disposition", QByteArray(file.isInline ? "inline" : "attachment") +
                                                   "; " + parameter("filename", file.fileName));
    part.headers.append("Content-Transfer-Encoding", "base64");
    if (file.contentId)
        part.headers.append("Content-ID", '<' + file.contentId->toUtf8() + '>');
    part.body = base64Lines(file.bytes);
    return part;
}

// The random 28-character tail makes a clash with body text unlikely. "=_" cannot occur in
// quoted-printable or base64 output, and nested multiparts get different tails.
Part multipart(const QByteArray &subtype, const QList<Part> &children)
{
    const QByteArray boundary =
        "=_tolvane_" +
        randomText(28, u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
            .toLatin1();
    Part part;
    // The boundary is quoted because '=' may not appear in an unquoted parameter value.
    part.headers.append("Content-Type", "multipart/" + subtype + "; boundary=\"" + boundary + '"');
    for (qsizetype i = 0; i < children.size(); ++i) {
        // Two children give "--B\r\n<c1>\r\n--B\r\n<c2>\r\n--B--\r\n" with no preamble. The CRLF
        // before each later delimiter belongs to the delimiter, not to the previous child.
        part.body.append(i == 0 ? QByteArray() : crlf).append("--").append(boundary).append(crlf);
        part.body.append(children.at(i).toBytes());
    }
    part.body.append(crlf).append("--").append(boundary).append("--").append(crlf);
    return part;
}

} // namespace

// Each setter only stores its value, replacing any earlier one, and returns *this for chaining;
// nothing is validated until toBytes.
MessageBuilder &MessageBuilder::setFrom(AddressList from)
{
    _from = std::move(from);
    return *this;
}
MessageBuilder &MessageBuilder::setSender(std::optional<Address> sender)
{
    _sender = std::move(sender);
    return *this;
}
MessageBuilder &MessageBuilder::setReplyTo(AddressList replyTo)
{
    _replyTo = std::move(replyTo);
    return *this;
}
MessageBuilder &MessageBuilder::setTo(AddressList to)
{
    _to = std::move(to);
    return *this;
}
MessageBuilder &MessageBuilder::setCc(AddressList cc)
{
    _cc = std::move(cc);
    return *this;
}
MessageBuilder &MessageBuilder::setBcc(AddressList bcc)
{
    _bcc = std::move(bcc);
    return *this;
}
MessageBuilder &MessageBuilder::setSubject(std::optional<QString> subject)
{
    _subject = std::move(subject);
    return *this;
}
MessageBuilder &MessageBuilder::setDate(std::optional<tolvane::Instant> date)
{
    _date = date;
    return *this;
}
MessageBuilder &MessageBuilder::setMessageId(std::optional<QString> messageId)
{
    _messageId = std::move(messageId);
    return *this;
}
MessageBuilder &MessageBuilder::setPlainText(std::optional<QString> text)
{
    _plainText = std::move(text);
    return *this;
}
MessageBuilder &MessageBuilder::setHtmlText(std::optional<QString> html)
{
    _htmlText = std::move(html);
    return *this;
}
MessageBuilder &MessageBuilder::setTextEncoding(TextEncoding encoding)
{
    _textEncoding = encoding;
    return *this;
}
// Attachments accumulate in call order, which is their order in the multipart/mixed.
MessageBuilder &MessageBuilder::addAttachment(AttachmentFile attachment)
{
    _attachments.append(std::move(attachment));
    return *this;
}
// Extra headers accumulate; duplicates are all written, after Subject and before MIME-Version.
MessageBuilder &MessageBuilder::addHeader(QString name, QString value)
{
    _extraHeaders.append({std::move(name), std::move(value)});
    return *this;
}

QString MessageBuilder::generateMessageId(const AddressList &from)
{
    QString host;
    if (!from.isEmpty()) {
        const QString &email = from.first().email;
        const qsizetype at = email.lastIndexOf(u'@');
        if (at >= 0)
            host = email.mid(at + 1).trimmed();
    }
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    return u'<' +
           randomText(18, u"0123456789_abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ") +
           u'@' + host + u'>';
}

// Works on the lower-cased text after the last dot, so "Photo.JPG" gives image/jpeg and "x.tar.gz"
// looks up "gz". It checks the table, then the MIME database by extension only; no suffix skips
// the database.
QString MessageBuilder::guessMimeType(const QString &fileName)
{
    // The common types first, so the answer does not depend on the machine's MIME database.
    static const QHash<QString, QString> common = {
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"txt", "text/plain"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"csv", "text/csv"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ics", "text/calendar"},
        {"eml", "message/rfc822"},
        {"json", "application/json"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
    };
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (const auto it = common.constFind(suffix); it != common.constEnd())
        return *it;
    if (!suffix.isEmpty()) {
        const QMimeType type =
            QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
        // The database's default type is treated as no answer and ends in the same fallback.
        if (type.isValid() && !type.isDefault())
            return type.name();
    }
    return QStringLiteral("application/octet-stream");
}

// Each call reads the clock and random source, so without setDate and setMessageId two calls give
// different Date, Message-ID and boundaries.
QByteArray MessageBuilder::toBytes() const
{
    Headers headers;
    // From is written even when the list is empty; the other address headers are left out when
    // empty.
    headers.append("From", Address::listToHeader(_from).toUtf8());
    if (_sender)
        headers.append("Sender", _sender->toHeader().toUtf8());
    if (!_replyTo.isEmpty())
        headers.append("Reply-To", Address::listToHeader(_replyTo).toUtf8());
    if (!_to.isEmpty())
        headers.append("To", Address::listToHeader(_to).toUtf8());
    if (!_cc.isEmpty())
        headers.append("Cc", Address::listToHeader(_cc).toUtf8());
    if (!_bcc.isEmpty())
        headers.append("Bcc", Address::listToHeader(_bcc).toUtf8());
    headers.append("Date", formatMailDate(_date.value_or(tolvane::now())));
    // A given ID is trimmed and bracketed, so "abc@h" gives "<abc@h>". An empty or blank one gives
    // "<>" rather than a generated ID.
    QString messageId = _messageId ? _messageId->trimmed() : generateMessageId(_from);
    if (!messageId.startsWith(u'<'))
        messageId.prepend(u'<');
    if (!messageId.endsWith(u'>'))
        messageId.append(u'>');
    headers.append("Message-ID", messageId.toUtf8());
    if (_subject)
        headers.append("Subject", encodeHeaderText(*_subject));
    // Extra headers go out raw: name as Latin-1, value as UTF-8, with no encoding.
    for (const auto &[name, value] : _extraHeaders)
        headers.append(name.toLatin1(), value.toUtf8());
    headers.append("MIME-Version", "1.0");

    Part body;
    // Both texts give alternative with plain first; html alone gives a single leaf. Neither gives
    // an empty text/plain leaf.
    if (_plainText && _htmlText)
        body =
            multipart("alternative", {textPart(QStringLiteral("plain"), *_plainText, _textEncoding),
                                      textPart(QStringLiteral("html"), *_htmlText, _textEncoding)});
    else if (_htmlText)
        body = textPart(QStringLiteral("html"), *_htmlText, _textEncoding);
    else
        body = textPart(QStringLiteral("plain"), _plainText.value_or(QString()), _textEncoding);
    // With attachments the text body (single or alternative) becomes the first child of
    // multipart/mixed.
    if (!_attachments.isEmpty()) {
        QList<Part> children{body};
        for (const AttachmentFile &file : _attachments)
            children.append(attachmentPart(file));
        body = multipart("mixed", children);
    }
    // The top part is not nested as its own entity. Its Content-Type and Content-Transfer-Encoding
    // join the message header block after MIME-Version, and only its body follows.
    for (const HeaderField &field : body.headers.fields())
        headers.append(field.name, field.value());
    return headers.toBytes(crlf) + crlf + body.body;
}

MessagePtr MessageBuilder::build() const
{
    // Parses a fresh toBytes, so the message's Date, Message-ID and boundaries are those of this
    // call.
    return Message::parse(toBytes());
}

} // namespace mail
