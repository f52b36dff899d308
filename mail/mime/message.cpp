/*
 * Message joins three sources of one mail: the server's metadata (UID, flags, envelope, body
 * structure), the parsed MIME content when the full bytes are present, and parts downloaded one by
 * one. Header getters read the editable header copy first and fall back to the envelope, caching
 * each decoded result in _cache. Any change to the envelope, content or headers clears that cache
 * and the derived data. Serialising returns the content's bytes untouched unless the headers
 * changed; otherwise it splices the rebuilt header block onto the original body.
 */
#include "mail/mime/message.h"

#include "mail/mime/codecs.h"

#include <QStringDecoder>
#include <QVarLengthArray>

#include <atomic>

namespace mail {

namespace {

// The source of per-message serial numbers, starting at 1 and shared across threads.
std::atomic<quint64> nextSerial{1};

bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Header bytes shown without RFC 2047 decoding. Pure ASCII is read directly, valid UTF-8 is read
// as UTF-8, and anything else is read byte by byte as Latin-1, so no byte is lost.
QString headerText(const QByteArray &raw)
{
    if (isAscii(raw))
        return QString::fromLatin1(raw); // the same text, without a decoder
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(raw);
    // A failed UTF-8 decode falls back to Latin-1, so a lone 0xE9 byte reads as 'é'.
    if (decoder.hasError())
        return QString::fromLatin1(raw);
    return text;
}

} // namespace

// fetch_add hands out distinct numbers from any thread. Relaxed order is enough because no other
// data is published through the counter.
Message::Message() : _serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

MessagePtr Message::create()
{
    return MessagePtr(new Message());
}

MessagePtr Message::parse(QByteArray bytes)
{
    MessagePtr message = create();
    message->setContent(MimeContent::parse(std::move(bytes)));
    return message;
}

MessagePtr Message::copyOf(const Message &other)
{
    MessagePtr copy = create();
    copy->copyServerDataFrom(other);
    // _content is assigned directly instead of through setContent. This keeps the copied headers
    // and their edited state rather than rereading them from the content. The copy gets its own
    // serial from create.
    copy->_content = other._content;
    copy->_downloadedParts = other._downloadedParts;
    copy->_headers = other._headers;
    copy->_headersEdited = other._headersEdited;
    return copy;
}

void Message::copyServerDataFrom(const Message &other)
{
    _uid = other._uid;
    _sequenceNumber = other._sequenceNumber;
    _size = other._size;
    _modSequence = other._modSequence;
    _guid = other._guid;
    _flags = other._flags;
    _internalDate = other._internalDate;
    // Going through setEnvelope drops this message's decoded cache and derived data. Content,
    // headers and downloaded parts are kept.
    setEnvelope(other._envelope);
    _bodyStructure = other._bodyStructure;
}

bool Message::hasFlag(QStringView flag) const
{
    if (!_flags)
        return false;
    for (const QString &known : *_flags)
        if (known.compare(flag, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void Message::setFlag(const QString &flag, bool on)
{
    // An absent list means no flags were ever reported. Setting or clearing a flag turns it into a
    // list first.
    if (!_flags)
        _flags = QStringList();
    if (on) {
        // Adding is case-insensitive too, so setting "\Seen" when "\SEEN" is present adds nothing.
        if (!hasFlag(flag))
            _flags->append(flag);
    } else {
        _flags->removeIf(
            [&](const QString &known) { return known.compare(flag, Qt::CaseInsensitive) == 0; });
    }
}

void Message::setEnvelope(std::optional<Envelope> envelope)
{
    _envelope = std::move(envelope);
    _cache = {};
    _derived.reset();
}

void Message::setBodyStructure(std::optional<BodyPart> structure)
{
    _bodyStructure = std::move(structure);
}

void Message::setContent(MimeContentPtr content)
{
    _content = std::move(content);
    // A null content keeps the previous headers. Otherwise they are replaced by the content's own
    // and count as unedited, so toBytes returns the content bytes as they are.
    if (_content) {
        _headers = _content->headers();
        _headersEdited = false;
    }
    _cache = {};
    _derived.reset();
}

void Message::setDownloadedPart(const QString &section, QByteArray decodedBytes)
{
    _downloadedParts.insert(section, std::move(decodedBytes));
}

std::optional<QByteArray> Message::downloadedPart(QStringView section) const
{
    const auto it = _downloadedParts.constFind(section.toString());
    if (it == _downloadedParts.constEnd())
        return std::nullopt;
    return *it;
}

void Message::setDerivedData(const void *owner, std::unique_ptr<DerivedData> data) const
{
    _derived = std::move(data);
    // The owner is remembered only while data is held. Passing null clears both.
    _derivedOwner = _derived ? owner : nullptr;
}

std::optional<QString> Message::header(QStringView name) const
{
    // Header names are short: convert on the stack, as toLatin1 would ('?' outside Latin-1).
    QVarLengthArray<char, 64> latin1(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        latin1[i] = c < 0x100 ? char(c) : '?';
    }
    const auto raw = _headers.first(QByteArrayView(latin1.data(), latin1.size()));
    if (!raw)
        return std::nullopt;
    // The value is unfolded and trimmed but not RFC 2047 decoded. Only the subject and address
    // getters decode.
    return headerText(*raw);
}

QStringList Message::headerValues(QStringView name) const
{
    QStringList values;
    for (const QByteArray &raw : _headers.all(name.toLatin1()))
        values.append(headerText(raw));
    return values;
}

std::optional<QByteArray> Message::rawHeader(QByteArrayView name) const
{
    return _headers.first(name);
}

void Message::setHeader(const QString &name, const QString &value)
{
    _headers.set(name.toLatin1(), value.toUtf8());
    headersChanged();
}

void Message::removeHeader(const QString &name)
{
    if (_headers.remove(name.toLatin1()))
        headersChanged();
}

void Message::headersChanged()
{
    _headersEdited = true;
    // Marks the headers as edited so serialise rebuilds the bytes. Every cached decoding is
    // dropped because it may have come from the old headers.
    _cache = {};
    _derived.reset();
}

std::optional<QString> Message::subject() const
{
    // The outer optional records whether the subject was computed, so an absent subject is cached
    // too. A Subject header wins over the envelope even when it is empty.
    if (!_cache.subject) {
        if (const auto raw = _headers.first("Subject"))
            _cache.subject = decodeHeaderText(*raw);
        else
            _cache.subject = _envelope ? _envelope->subject : std::nullopt;
    }
    return *_cache.subject;
}

std::optional<tolvane::Instant> Message::date() const
{
    if (!_cache.date) {
        std::optional<tolvane::Instant> date;
        if (const auto raw = _headers.first("Date"))
            date = parseMailDate(*raw);
        // Unlike the subject, a Date header that fails to parse still falls back to the envelope's
        // date.
        if (!date && _envelope)
            date = _envelope->date;
        _cache.date = date;
    }
    return *_cache.date;
}

AddressList Message::addressesFor(QByteArrayView name,
                                  std::optional<AddressList> DecodedCache::*slot,
                                  const AddressList Envelope::*fallback) const
{
    // Shared by the six address getters: slot picks the cache member and fallback picks the
    // envelope member. The envelope is used when the header is missing or parses to no address. An
    // empty result is cached like any other.
    std::optional<AddressList> &cached = _cache.*slot;
    if (!cached) {
        AddressList list;
        if (const auto raw = _headers.first(name))
            list = Address::parseList(*raw);
        if (list.isEmpty() && _envelope)
            list = (*_envelope).*fallback;
        cached = std::move(list);
    }
    return *cached;
}

AddressList Message::from() const
{
    return addressesFor("From", &DecodedCache::from, &Envelope::from);
}
AddressList Message::sender() const
{
    return addressesFor("Sender", &DecodedCache::sender, &Envelope::sender);
}
AddressList Message::replyTo() const
{
    return addressesFor("Reply-To", &DecodedCache::replyTo, &Envelope::replyTo);
}
AddressList Message::to() const
{
    return addressesFor("To", &DecodedCache::to, &Envelope::to);
}
AddressList Message::cc() const
{
    return addressesFor("Cc", &DecodedCache::cc, &Envelope::cc);
}
AddressList Message::bcc() const
{
    return addressesFor("Bcc", &DecodedCache::bcc, &Envelope::bcc);
}

std::optional<QString> Message::messageId() const
{
    // Raw header text, unlike the subject. The envelope is used only when the header is absent.
    if (auto value = header(u"Message-ID"))
        return value;
    return _envelope ? _envelope->messageId : std::nullopt;
}

std::optional<QString> Message::inReplyTo() const
{
    if (auto value = header(u"In-Reply-To"))
        return value;
    return _envelope ? _envelope->inReplyTo : std::nullopt;
}

std::optional<QString> Message::references() const
{
    return header(u"References");
}

const BodyPart *Message::parts() const
{
    // The parsed content's structure takes precedence over the server's body structure. Without
    // either, the result is null.
    if (_content)
        return &_content->structure();
    if (_bodyStructure)
        return &*_bodyStructure;
    return nullptr;
}

void Message::walkParts(const std::function<bool(const BodyPart &)> &visit) const
{
    if (const BodyPart *root = parts())
        root->walk(visit);
}

const BodyPart *Message::textPart(QStringView subtype) const
{
    const BodyPart *root = parts();
    return root ? findTextBodyPart(*root, subtype) : nullptr;
}

const BodyPart *Message::plainTextPart() const
{
    return textPart(u"plain");
}

const BodyPart *Message::htmlPart() const
{
    return textPart(u"html");
}

std::optional<QString> Message::plainText() const
{
    const BodyPart *part = plainTextPart();
    return part ? partText(part->section) : std::nullopt;
}

std::optional<QString> Message::htmlText() const
{
    const BodyPart *part = htmlPart();
    return part ? partText(part->section) : std::nullopt;
}

std::optional<QByteArray> Message::partContent(QStringView section) const
{
    if (_content)
        if (auto bytes = _content->partContent(section))
            return bytes;
    return downloadedPart(section);
}

std::optional<QString> Message::partText(QStringView section) const
{
    if (_content)
        if (auto text = _content->partText(section))
            return text;
    const auto bytes = downloadedPart(section);
    if (!bytes)
        return std::nullopt;
    // The charset comes from the server's body structure for that section. Without one,
    // decodeCharset reads the bytes as UTF-8.
    std::optional<QString> charset;
    if (_bodyStructure)
        if (const BodyPart *part = _bodyStructure->find(section))
            charset = part->charset();
    return decodeCharset(*bytes, charset ? std::optional<QStringView>(*charset) : std::nullopt);
}

QList<Attachment> Message::attachments() const
{
    QList<Attachment> out;
    const BodyPart *plain = plainTextPart();
    const BodyPart *html = htmlPart();
    walkParts([&](const BodyPart &part) {
        // Only leaves and embedded messages can become attachments. Multipart containers are
        // walked through.
        const bool candidate = part.isMessage() || part.isLeaf();
        if (!candidate)
            return true;
        const auto name = part.fileName();
        const bool isBody = &part == plain || &part == html;
        // A part is listed when it is marked as an attachment, or when it has a file name or is an
        // embedded message and is not the chosen plain or HTML body. Example: an inline image with
        // a file name counts, while the HTML body with a file name does not.
        if (part.isAttachment() || (name && !isBody) || (part.isMessage() && !isBody)) {
            Attachment attachment;
            attachment.section = part.section;
            attachment.fileName = name;
            attachment.mimeType = part.mimeType();
            attachment.size = part.size;
            attachment.contentId = part.contentId;
            attachment.isInline = part.disposition && *part.disposition == u"inline";
            out.append(attachment);
        }
        return !part.isMessage(); // an embedded message is one attachment, not its parts
    });
    return out;
}

bool Message::hasAttachmentParts() const
{
    bool found = false;
    walkParts([&](const BodyPart &part) {
        if (part.isAttachment())
            found = true;
        // Returning false stops the walk at the first attachment.
        return !found;
    });
    return found;
}

QByteArray Message::toBytes() const
{
    return serialise(_headers, _headersEdited);
}

QByteArray Message::toBytesWithoutBcc() const
{
    Headers headers = _headers;
    const bool removed = headers.remove("Bcc");
    // Removing a Bcc field counts as an edit and forces a rebuild. With no Bcc and no edits, the
    // original bytes go out unchanged.
    return serialise(headers, _headersEdited || removed);
}

QByteArray Message::serialise(const Headers &headers, bool edited) const
{
    if (_content && !edited)
        return _content->bytes();
    // Without content there is only the header block, closed by a blank CRLF line.
    if (!_content)
        return headers.toBytes("\r\n") + "\r\n";
    // The rebuilt header block uses the newline style of the original content.
    const QByteArray newline = _content->newline();
    const QByteArray &bytes = _content->bytes();
    QByteArray out = headers.toBytes(newline);
    const qsizetype offset = _content->bodyOffset();
    if (_content->headers().isEmpty()) {
        // No header block was recognised: all the bytes are body, behind a separating line.
        const bool startsBlank = offset == 0 && !bytes.isEmpty();
        if (!startsBlank)
            out.append(newline);
        out.append(bytes);
    } else if (offset < bytes.size()) {
        // The original body, with its own separating blank line.
        out.append(QByteArrayView(bytes).sliced(offset));
    } else {
        // Nothing follows the header block, so only the separating line is written.
        out.append(newline);
    }
    return out;
}

} // namespace mail
