#pragma once

#include "mail/mime/body_part.h"
#include "mail/mime/headers.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace mail {

class MimeContent;
using MimeContentPtr = std::shared_ptr<const MimeContent>;

// The complete MIME text of one message, parsed once and immutable afterwards.
//
// Thread safety: parsing runs the MIME library on a parser private to the call and copies out
// everything as plain data (the bytes, the top-level headers, the part tree and where each
// leaf's content lies in the bytes); no library object outlives `parse`. Every member is const
// and computes from that data, so one MimeContent may be read from any number of threads at
// once (workers included) without locks. Hold it through MimeContentPtr.
class MimeContent
{
public:
    // Parses a message. Never throws and never fails: bytes that hold no header block give a
    // content whose body is all the bytes, read as text/plain. Byte-faithful: `bytes()` is the
    // input unchanged.
    static MimeContentPtr parse(QByteArray bytes);

    const QByteArray &bytes() const { return _bytes; }
    // The top-level header block as received.
    const Headers &headers() const { return _headers; }
    // Offset in `bytes()` where the header block ends: the start of the blank line that
    // separates it from the body (== bytes().size() when there is no body).
    qsizetype bodyOffset() const { return _bodyOffset; }
    // The newline the header block uses ("\r\n" or "\n").
    QByteArray newline() const { return _crlf ? QByteArray("\r\n") : QByteArray("\n"); }

    // The MIME tree; its sizes are the leaves' encoded byte counts.
    const BodyPart &structure() const { return _structure; }

    // A leaf's content as it stands in the message (still transfer-encoded), or none when there
    // is no leaf with that section.
    std::optional<QByteArray> rawPartContent(QStringView section) const;
    // A leaf's content with its transfer encoding undone.
    std::optional<QByteArray> partContent(QStringView section) const;
    // A text leaf's content as text (transfer encoding and charset undone); none when the
    // section is not a leaf or the charset cannot be converted.
    std::optional<QString> partText(QStringView section) const;

    // The message's text body of that subtype: the first leaf of type text/<subtype>, depth first
    // in document order, that is not an attachment (disposition "attachment") and not inside an
    // attachment or an embedded message. Nullptr when there is none.
    const BodyPart *textPart(QStringView subtype) const;
    std::optional<QString> plainText() const; // partText of textPart("plain")
    std::optional<QString> htmlText() const;  // partText of textPart("html")

    struct Range
    {
        qsizetype offset = 0;
        qsizetype length = 0;
    };

private:
    MimeContent() = default;
    friend struct MimeContentBuilder;

    QByteArray _bytes;
    Headers _headers;
    qsizetype _bodyOffset = 0;
    bool _crlf = true;
    BodyPart _structure;
    QHash<QString, Range> _leafRanges; // section → where the encoded content lies in _bytes
};

} // namespace mail
