#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace mail {

// One node of a message's MIME tree, as IMAP BODYSTRUCTURE reports it or as parsed from the
// message itself. A plain value.
//
// Section numbers follow IMAP (RFC 3501 section 6.4.5): the parts of a multipart are numbered
// 1, 2, ... below their parent's number; a single-part message's body is "1". A multipart that
// is the body of a message (the top one, or the one inside a message/rfc822 part) has no number
// of its own and an empty section. A message/rfc822 part has one child: the embedded message's
// body (numbered "<part>.1" when that body is a single part).
struct BodyPart
{
    QString section;
    QString type = QStringLiteral("text");        // lower case
    QString subtype = QStringLiteral("plain");    // lower case
    QMap<QString, QString> parameters;            // lower-case names; decoded values (RFC 2231)
    std::optional<QString> disposition;           // lower case: "attachment", "inline", ...
    QMap<QString, QString> dispositionParameters; // lower-case names; decoded values
    std::optional<QString> contentId;             // without the angle brackets
    std::optional<QString> description;
    QString transferEncoding;   // lower case as sent ("base64", "quoted-printable"); "" = 7bit
    std::optional<qint64> size; // bytes of the content in its transfer encoding (leaves)
    QList<BodyPart> children;

    QString mimeType() const { return type + QLatin1Char('/') + subtype; } // "text/plain"
    bool isMultipart() const { return type == QLatin1String("multipart"); }
    bool isMessage() const; // message/rfc822 (or message/global)
    bool isText() const { return type == QLatin1String("text"); }
    bool isLeaf() const { return children.isEmpty() && !isMultipart(); }
    bool isAttachment() const;              // disposition "attachment"
    std::optional<QString> charset() const; // the "charset" parameter, lower case
    // The disposition's "filename", else the content type's "name"; decoded.
    std::optional<QString> fileName() const;

    // The part with that section number in this tree (this node included), or nullptr.
    const BodyPart *find(QStringView section) const;
    // Every node, depth first in document order, this node first. The visitor returns false to
    // skip the node's children.
    void walk(const std::function<bool(const BodyPart &)> &visit) const;

    friend bool operator==(const BodyPart &, const BodyPart &) = default;
};

// The text body of that subtype ("plain", "html") in a tree: the first leaf of type
// text/<subtype>, depth first in document order, that is not an attachment and lies neither
// inside an attachment nor inside an embedded message. Nullptr when there is none.
const BodyPart *findTextBodyPart(const BodyPart &root, QStringView subtype);

} // namespace mail
