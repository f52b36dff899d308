/*
 * MimeContent::parse keeps the message bytes and, once, extracts plain data from them. It finds
 * where the body starts, reads the header block straight from the bytes, and builds a BodyPart
 * tree with IMAP-style section numbers from the GMime parse. For every leaf it records the byte
 * range of its still-encoded body inside the original bytes. Later calls (rawPartContent,
 * partContent, partText, plainText, htmlText) cut from those stored bytes and undo transfer
 * encoding and charset on demand. GMime objects live only during parse.
 */
#include "mail/mime/mime_content.h"

#include "mail/mime/codecs.h"
#include "mail/mime/gmime_util.h"

#include <cstring>

namespace mail {

using detail::GRef;

// Does the one-time extraction from the MIME library's tree into plain data.
struct MimeContentBuilder
{
    // The object being filled; the builder writes its bytes, offsets, headers, ranges and
    // structure directly.
    MimeContent &content;
    // Used as the range start for a body that GMime does not split into parts.
    qsizetype bodyStart = 0; // first byte after the blank line

    // Returns the offset of the blank line ending the headers, i.e. the byte after the preceding
    // LF. For "A: b\r\n\r\nbody" the LF at 5 is followed by CRLF, so it returns 6. A leading blank
    // line gives 0, and no blank line gives the size (all header).
    static qsizetype findBodyOffset(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        const qsizetype size = bytes.size();
        if (size > 0 && data[0] == '\n')
            return 0;
        if (size > 1 && data[0] == '\r' && data[1] == '\n')
            return 0;
        qsizetype from = 0;
        while (from < size) {
            const void *hit = std::memchr(data + from, '\n', size_t(size - from));
            if (!hit)
                break;
            const qsizetype at = static_cast<const char *>(hit) - data;
            if (at + 1 < size && data[at + 1] == '\n')
                return at + 1;
            if (at + 2 < size && data[at + 1] == '\r' && data[at + 2] == '\n')
                return at + 1;
            from = at + 1;
        }
        return size;
    }

    // A field name is non-empty printable ASCII without spaces; it cannot hold ':' since it is cut
    // at the first colon.
    static bool isValidName(QByteArrayView name)
    {
        if (name.isEmpty())
            return false;
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b >= 0x7F)
                return false;
        }
        return true;
    }

    // The header block as fields, exactly as written. Lines that are neither a field nor a
    // continuation (an mbox "From " line, junk) are left out.
    void readHeaders()
    {
        const QByteArray &bytes = content._bytes;
        const qsizetype end = content._bodyOffset;
        QList<HeaderField> fields;
        HeaderField *current = nullptr;
        QByteArray pendingBreak; // the line end before a possible continuation
        qsizetype pos = 0;
        bool first = true;
        // Lines are split at LF up to the body offset, and a trailing CR is stripped from each
        // line's text.
        while (pos < end) {
            qsizetype lineEnd = bytes.indexOf('\n', pos);
            if (lineEnd < 0 || lineEnd >= end)
                lineEnd = end;
            qsizetype contentEnd = lineEnd;
            if (contentEnd > pos && bytes.at(contentEnd - 1) == '\r')
                --contentEnd;
            // The newline style is taken from the first LF-terminated line; a header block without
            // one leaves _crlf as it was.
            if (first && lineEnd < end) {
                content._crlf = contentEnd < lineEnd;
                first = false;
            }
            const QByteArrayView line(bytes.constData() + pos, contentEnd - pos);
            const QByteArrayView terminator(bytes.constData() + contentEnd,
                                            (lineEnd < end ? lineEnd + 1 : lineEnd) - contentEnd);
            // Folding is kept byte for byte. "Subject: a\r\n b" yields rawValue " a\r\n b", and a
            // continuation of a skipped line is dropped with it.
            if (!line.isEmpty() && (line.front() == ' ' || line.front() == '\t')) {
                if (current)
                    current->rawValue.append(pendingBreak).append(line);
            } else {
                current = nullptr;
                const qsizetype colon = line.indexOf(':');
                // A line with no colon or starting with one is skipped. Blanks before the colon
                // are trimmed, so "Subject :" names "Subject".
                if (colon > 0) {
                    QByteArrayView name = line.first(colon);
                    while (!name.isEmpty() && (name.back() == ' ' || name.back() == '\t'))
                        name.chop(1);
                    if (isValidName(name)) {
                        fields.append(
                            HeaderField{name.toByteArray(), line.sliced(colon + 1).toByteArray()});
                        // Points into the list, but it is replaced or reset before the next append
                        // can move elements.
                        current = &fields.last();
                    }
                }
            }
            pendingBreak = terminator.toByteArray();
            pos = lineEnd + 1;
        }
        content._headers = Headers(std::move(fields));
    }

    // Parameter names are lower-cased and the first of duplicate names wins; a null list gives an
    // empty map.
    static QMap<QString, QString> parameters(GMimeParamList *list)
    {
        QMap<QString, QString> out;
        if (!list)
            return out;
        const int count = g_mime_param_list_length(list);
        for (int i = 0; i < count; ++i) {
            GMimeParam *param = g_mime_param_list_get_parameter_at(list, i);
            const QString name = detail::fromUtf8(g_mime_param_get_name(param)).toLower();
            if (!name.isEmpty() && !out.contains(name))
                out.insert(name, detail::fromUtf8(g_mime_param_get_value(param)));
        }
        return out;
    }

    // Type and subtype are lower-cased and left at the BodyPart defaults when empty; disposition
    // and transfer encoding are trimmed and lower-cased.
    void describeHeaders(GMimeObject *object, BodyPart &part)
    {
        if (GMimeContentType *type = g_mime_object_get_content_type(object)) {
            const QString media = detail::fromUtf8(g_mime_content_type_get_media_type(type));
            const QString sub = detail::fromUtf8(g_mime_content_type_get_media_subtype(type));
            if (!media.isEmpty())
                part.type = media.toLower();
            if (!sub.isEmpty())
                part.subtype = sub.toLower();
            part.parameters = parameters(g_mime_content_type_get_parameters(type));
        }
        if (GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object)) {
            const QString kind =
                detail::fromUtf8(g_mime_content_disposition_get_disposition(disposition))
                    .trimmed()
                    .toLower();
            if (!kind.isEmpty())
                part.disposition = kind;
            part.dispositionParameters =
                parameters(g_mime_content_disposition_get_parameters(disposition));
        }
        if (const char *id = g_mime_object_get_content_id(object))
            part.contentId = QString::fromUtf8(id);
        if (const char *description = g_mime_object_get_header(object, "Content-Description"))
            part.description = QString::fromUtf8(description);
        if (const char *encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding"))
            part.transferEncoding = QString::fromUtf8(encoding).trimmed().toLower();
    }

    // Clamps start into [0, size] and stop into [start, size], so the length is never negative.
    // Start -5 and stop 10 on 8 bytes give {0, 8}. part.size becomes that encoded length.
    void recordRange(const QString &section, qsizetype start, qsizetype stop, BodyPart &part)
    {
        const qsizetype size = content._bytes.size();
        start = std::clamp<qsizetype>(start, 0, size);
        stop = std::clamp<qsizetype>(stop, start, size);
        content._leafRanges.insert(section, MimeContent::Range{start, stop - start});
        part.size = stop - start;
    }

    // `section` is the node's own number ("" for a message's multipart body); `base` is what
    // its children are numbered under.
    BodyPart describe(GMimeObject *object, const QString &section, const QString &base, bool isTop)
    {
        BodyPart part;
        part.section = section;
        describeHeaders(object, part);
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart *multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) {
                const QString number = QString::number(i + 1);
                const QString childSection = base.isEmpty() ? number : base + u'.' + number;
                part.children.append(describe(g_mime_multipart_get_part(multipart, i), childSection,
                                              childSection, false));
            }
            // An empty top multipart is replaced by one default leaf "1" covering the whole body.
            if (count == 0 && isTop) {
                // No boundary, or one that never occurs: the body is all there is, so show it
                // as text rather than nothing.
                part = BodyPart();
                part.section = QStringLiteral("1");
                recordRange(part.section, bodyStart, content._bytes.size(), part);
            }
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            GMimeObject *body = inner ? g_mime_message_get_mime_part(inner) : nullptr;
            if (body) {
                if (GMIME_IS_MULTIPART(body))
                    part.children.append(describe(body, QString(), section, false));
                else
                    part.children.append(describe(body, section + QStringLiteral(".1"),
                                                  section + QStringLiteral(".1"), false));
            }
        } else if (GMIME_IS_PART(object)) {
            GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(object));
            GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
            if (stream) {
                // Stream bounds are absolute offsets into _bytes, because the stream spans the
                // whole array, From line included; a negative end means up to the last byte.
                const qsizetype stop =
                    stream->bound_end < 0 ? content._bytes.size() : qsizetype(stream->bound_end);
                recordRange(section, qsizetype(stream->bound_start), stop, part);
            } else {
                // A leaf without content still gets an empty range, so rawPartContent finds its
                // section.
                recordRange(section, 0, 0, part);
            }
        }
        return part;
    }

    void build()
    {
        QByteArray &bytes = content._bytes;
        content._bodyOffset = findBodyOffset(bytes);
        readHeaders();
        bodyStart = content._bodyOffset;
        // Skips the terminator of the blank line: 2 bytes for CRLF, 1 for LF.
        if (bodyStart < bytes.size())
            bodyStart += bytes.at(bodyStart) == '\r' ? 2 : 1;
        // With no header fields, the body starts after a leading blank line if there is one, else
        // at 0. "hello" with no colon has offset = size and becomes all body.
        if (content._headers.isEmpty())
            bodyStart = content._bodyOffset == 0 ? bodyStart : 0;

        detail::ensureGMime();
        // Reads the bytes in place: the stream does not own them and nothing writes to it.
        GByteArray view;
        // The GByteArray lives on this frame. The stream, parser and top are declared after it and
        // so are destroyed before it.
        view.data = reinterpret_cast<guint8 *>(const_cast<char *>(bytes.constData()));
        view.len = guint(bytes.size());
        GRef<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &view);
        // An mbox "From " line before the headers is not a header; the part parser would end
        // the header block there, so parsing starts after it (offsets stay absolute).
        if (bytes.startsWith("From ")) {
            const qsizetype lineEnd = bytes.indexOf('\n');
            // Bound -1 leaves the end open; the reset moves the read position to the new start.
            g_mime_stream_set_bounds(stream.get(), lineEnd < 0 ? bytes.size() : lineEnd + 1, -1);
            g_mime_stream_reset(stream.get());
        }
        GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
        // Persisting the stream keeps each leaf's content as a bounded substream of this one,
        // which is where describe reads its byte offsets.
        g_mime_parser_set_persist_stream(parser.get(), TRUE);
        // Parsed as a bare MIME part: the message-level work the library would add (parsing
        // every address and date header up front) is done lazily by Message instead.
        GRef<GMimeObject> top(g_mime_parser_construct_part(parser.get(), nullptr));
        // Without header fields GMime's result is ignored and the whole body becomes leaf "1".
        GMimeObject *root = content._headers.isEmpty() ? nullptr : top.get();
        if (!root) {
            BodyPart part;
            part.section = QStringLiteral("1");
            recordRange(part.section, bodyStart, bytes.size(), part);
            content._structure = part;
            return;
        }
        // A multipart top has section "" with children 1, 2…; a single top part is numbered "1",
        // as IMAP numbers a non-multipart body.
        if (GMIME_IS_MULTIPART(root))
            content._structure = describe(root, QString(), QString(), true);
        else
            content._structure = describe(root, QStringLiteral("1"), QStringLiteral("1"), true);
    }
};

// The bytes are moved in; after build the content never changes.
MimeContentPtr MimeContent::parse(QByteArray bytes)
{
    auto content = std::shared_ptr<MimeContent>(new MimeContent);
    content->_bytes = std::move(bytes);
    MimeContentBuilder builder{*content};
    builder.build();
    return content;
}

// The encoded bytes of a leaf; none for an unknown section or for a multipart node, which has no
// range.
std::optional<QByteArray> MimeContent::rawPartContent(QStringView section) const
{
    const auto it = _leafRanges.constFind(section.toString());
    if (it == _leafRanges.constEnd())
        return std::nullopt;
    return _bytes.mid(it->offset, it->length);
}

// Needs both the node and its range, then undoes the node's transfer encoding.
std::optional<QByteArray> MimeContent::partContent(QStringView section) const
{
    const BodyPart *part = _structure.find(section);
    const auto raw = rawPartContent(section);
    if (!part || !raw)
        return std::nullopt;
    return decodeTransferEncoding(*raw, part->transferEncoding);
}

// Without a charset parameter, decodeCharset gets nullopt.
std::optional<QString> MimeContent::partText(QStringView section) const
{
    const BodyPart *part = _structure.find(section);
    const auto bytes = partContent(section);
    if (!part || !bytes)
        return std::nullopt;
    const auto charset = part->charset();
    return decodeCharset(*bytes, charset ? std::optional<QStringView>(*charset) : std::nullopt);
}

const BodyPart *MimeContent::textPart(QStringView subtype) const
{
    return findTextBodyPart(_structure, subtype);
}

// None when there is no text/plain body part or its text does not decode.
std::optional<QString> MimeContent::plainText() const
{
    const BodyPart *part = textPart(u"plain");
    return part ? partText(part->section) : std::nullopt;
}

std::optional<QString> MimeContent::htmlText() const
{
    const BodyPart *part = textPart(u"html");
    return part ? partText(part->section) : std::nullopt;
}

} // namespace mail
