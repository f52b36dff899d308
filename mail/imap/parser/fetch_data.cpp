/*
 * Turns the parsed values of an IMAP FETCH response into typed records. parseFetch walks the item
 * name/value pairs and hands each known item to its reader: ENVELOPE to parseEnvelope, BODY and
 * BODYSTRUCTURE to parseBodyStructure, INTERNALDATE to parseInternalDate, and BODY[...] or RFC822
 * contents to the sections map. The readers rely on Value::at returning a default Value for
 * indexes past the end, so optional trailing fields read as empty instead of failing. Structural
 * errors throw ParseError, while fields that are merely odd end up empty or absent.
 */
#include "mail/imap/parser/fetch_data.h"

#include "mail/imap/parser/response.h"

#include <QTimeZone>

#include <cstring>
#include <limits>

namespace mail::imap {

namespace {

// Empty when nstring() yields no value, so a missing string and an absent field read alike.
QByteArray textOf(const Value &v)
{
    return v.nstring().value_or(QByteArray());
}

std::vector<EnvelopeAddress> addressesOf(const Value &list)
{
    std::vector<EnvelopeAddress> out;
    if (!list.isList())
        return out;
    out.reserve(list.size());
    for (const Value &entry : list.items) {
        // Each address is a list (name, route, mailbox, host). Field 1 is not kept, and an entry
        // that is not a list of at least four is dropped rather than failing the whole envelope.
        if (!entry.isList() || entry.size() < 4)
            continue;
        out.push_back({textOf(entry.at(0)), textOf(entry.at(2)), textOf(entry.at(3))});
    }
    return out;
}

std::vector<std::pair<QByteArray, QByteArray>> parametersOf(const Value &list)
{
    std::vector<std::pair<QByteArray, QByteArray>> out;
    if (!list.isList())
        return out;
    // Reads name/value pairs, and an odd last element is ignored. Names are lower-cased so
    // parameter() can match them exactly. Example: ("CHARSET" "utf-8" "X") gives the single pair
    // ("charset", "utf-8").
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        out.emplace_back(textOf(list.at(i)).toLower(), textOf(list.at(i + 1)));
    return out;
}

std::optional<qint64> sizeOf(const Value &v)
{
    const auto n = v.number();
    // Value::number is unsigned 64-bit, so anything above the qint64 maximum would turn negative
    // on the cast; it becomes absent instead.
    if (!n || *n > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return qint64(*n);
}

QByteArray childSection(const QByteArray &parent, std::size_t index)
{
    const QByteArray number = QByteArray::number(qulonglong(index + 1));
    // Part numbers are one-based: index 0 below "2" gives "2.1", and below an empty prefix just
    // "1".
    return parent.isEmpty() ? number : parent + '.' + number;
}

void readDisposition(const Value &v, BodyStructure &part)
{
    if (!v.isList() || v.size() < 1)
        return;
    part.disposition = textOf(v.at(0)).toLower();
    part.dispositionParameters = parametersOf(v.at(1));
}

// `single` is the part number when the list is a single part; a multipart takes `multi` as its
// own number and numbers its children below `childPrefix`.
BodyStructure parsePart(const Value &list, const QByteArray &single, const QByteArray &multi,
                        const QByteArray &childPrefix, int depth)
{
    // Bounds recursion so that deep nesting cannot exhaust the stack. Both multipart levels and
    // message/rfc822 levels count toward the limit.
    if (depth > 50)
        throw ParseError("body structure nested too deeply");
    if (!list.isList() || list.items.empty())
        throw ParseError("body structure is not a list");
    BodyStructure part;
    if (list.items.front().isList()) {
        // multipart: children, subtype, then extension data (parameters, disposition, ...)
        part.type = "multipart";
        part.section = multi;
        std::size_t i = 0;
        // The children are the leading run of lists, and the first non-list ends it and is the
        // subtype. Trace from the root, where the prefix is empty: the children get "1" and "2",
        // and a multipart child "2" numbers its own children "2.1" and "2.2".
        for (; i < list.size() && list.at(i).isList(); ++i) {
            const QByteArray number = childSection(childPrefix, i);
            part.children.push_back(parsePart(list.at(i), number, number, number, depth + 1));
        }
        // When every element was a list, i equals size() and these reads fall on default Values,
        // so subtype and parameters stay empty.
        part.subtype = textOf(list.at(i)).toLower();
        part.parameters = parametersOf(list.at(i + 1));
        readDisposition(list.at(i + 2), part);
        return part;
    }
    part.section = single;
    part.type = textOf(list.at(0)).toLower();
    part.subtype = textOf(list.at(1)).toLower();
    part.parameters = parametersOf(list.at(2));
    part.id = textOf(list.at(3));
    part.description = textOf(list.at(4));
    part.encoding = textOf(list.at(5)).toLower();
    part.size = sizeOf(list.at(6));
    // next indexes the first extension field (md5), and the disposition sits right after it. The
    // basic fields take indexes 0 to 6, so md5 and disposition sit at 7 and 8 for a plain part, 8
    // and 9 for text, and 10 and 11 for message/rfc822.
    std::size_t next = 7;
    if (part.type == "message" && part.subtype == "rfc822" && list.size() >= 10 &&
        list.at(7).isList() && list.at(8).isList()) {
        part.messageEnvelope = std::make_shared<Envelope>(parseEnvelope(list.at(7)));
        // An attached message's parts are numbered below the attachment (RFC 3501 6.4.5):
        // its multipart body has no number of its own, children "n.1", "n.2"; a single body is
        // "n.1".
        part.children.push_back(
            parsePart(list.at(8), single + ".1", QByteArray(), single, depth + 1));
        part.lines = sizeOf(list.at(9));
        next = 10;
    } else if (part.type == "text") {
        part.lines = sizeOf(list.at(7));
        next = 8;
    }
    // extension data: md5, disposition, language, location
    readDisposition(list.at(next + 1), part);
    return part;
}

} // namespace

QByteArray BodyStructure::parameter(const QByteArray &parameterName) const
{
    // Linear search. If a name repeats, the first pair wins, and the name must be given in lower
    // case as stored.
    for (const auto &[name, value] : parameters)
        if (name == parameterName)
            return value;
    return {};
}

QByteArray BodyStructure::dispositionParameter(const QByteArray &parameterName) const
{
    for (const auto &[name, value] : dispositionParameters)
        if (name == parameterName)
            return value;
    return {};
}

Envelope parseEnvelope(const Value &list)
{
    // Fewer than ten fields throws; fields beyond the tenth are ignored.
    if (!list.isList() || list.size() < 10)
        throw ParseError("envelope is not a list of ten fields");
    Envelope e;
    e.date = textOf(list.at(0));
    e.subject = textOf(list.at(1));
    e.from = addressesOf(list.at(2));
    e.sender = addressesOf(list.at(3));
    e.replyTo = addressesOf(list.at(4));
    e.to = addressesOf(list.at(5));
    e.cc = addressesOf(list.at(6));
    e.bcc = addressesOf(list.at(7));
    e.inReplyTo = textOf(list.at(8));
    e.messageId = textOf(list.at(9));
    return e;
}

BodyStructure parseBodyStructure(const Value &list)
{
    // A single-part root is numbered "1". A multipart root gets an empty section, and its children
    // start at "1".
    return parsePart(list, "1", QByteArray(), QByteArray(), 0);
}

const QByteArray *FetchData::section(const QByteArray &name) const
{
    auto it = sections.find(name);
    // The pointer refers into sections, so it is valid only while this FetchData lives unchanged.
    // It is null when the server sent no such section.
    return it == sections.end() ? nullptr : &it->second;
}

QDateTime parseInternalDate(const QByteArray &text)
{
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a space
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Trimming drops the leading space of a space-padded day (" 7-Jul-1996 ...") so the split
    // gives exactly three fields.
    const QByteArray t = text.trimmed();
    const QList<QByteArray> parts = t.split(' ');
    if (parts.size() != 3)
        return {};
    const QList<QByteArray> dmy = parts[0].split('-');
    if (dmy.size() != 3 || dmy[1].size() != 3)
        return {};
    const char *m = std::strstr(months, dmy[1].constData());
    if (!m)
        return {};
    // The month name's offset in the table divided by three gives the zero-based month. Example:
    // "Jul" is at offset 18, and 18 / 3 + 1 = 7.
    const int month = int(m - months) / 3 + 1;
    // hh:mm:ss by hand: QTime::fromString is slow enough to show in a 10,000-message listing.
    const QByteArray &clock = parts[1];
    auto digits2 = [&](int at) {
        const char a = clock[at], b = clock[at + 1];
        // A non-digit gives -1, which makes the QTime invalid so the whole date is rejected.
        return (a >= '0' && a <= '9' && b >= '0' && b <= '9') ? (a - '0') * 10 + (b - '0') : -1;
    };
    if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return {};
    const QTime time(digits2(0), digits2(3), digits2(6));
    const QByteArray &zone = parts[2];
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
        return {};
    // Seconds east of UTC: "-0700" gives (7 * 60 + 0) * 60 * -1 = -25200.
    const int offset =
        (zone.mid(1, 2).toInt() * 60 + zone.mid(3, 2).toInt()) * 60 * (zone[0] == '-' ? -1 : 1);
    const QDate date(dmy[2].toInt(), month, dmy[0].toInt());
    if (!date.isValid() || !time.isValid())
        return {};
    // "17-Jul-1996 02:44:25 -0700" thus becomes 1996-07-17 09:44:25 UTC.
    return QDateTime(date, time, QTimeZone(offset)).toUTC();
}

FetchData parseFetch(quint32 sequence, const Value &items)
{
    if (!items.isList())
        throw ParseError("FETCH data is not a list");
    FetchData f;
    f.sequence = sequence;
    // A trailing name without a value is ignored. A repeated item overwrites the earlier one.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const Value &key = items.at(i);
        const Value &value = items.at(i + 1);
        if (!key.isAtom())
            throw ParseError("FETCH item name is not an atom");
        const QByteArray &name = key.text;
        if (name.compare("UID", Qt::CaseInsensitive) == 0) {
            const auto n = value.number();
            // UIDs are 32-bit, so a larger or non-numeric UID throws rather than being truncated.
            if (!n || *n > 0xffffffffu)
                throw ParseError("bad UID");
            f.uid = quint32(*n);
        } else if (name.compare("FLAGS", Qt::CaseInsensitive) == 0) {
            QByteArrayList flags;
            for (const Value &flag : value.items)
                flags.append(flag.text);
            f.flags = flags;
        } else if (name.compare("RFC822.SIZE", Qt::CaseInsensitive) == 0) {
            f.size = sizeOf(value);
        } else if (name.compare("INTERNALDATE", Qt::CaseInsensitive) == 0) {
            const QDateTime d = parseInternalDate(textOf(value));
            // An unreadable date leaves internalDate absent rather than holding an invalid
            // QDateTime.
            if (d.isValid())
                f.internalDate = d;
        } else if (name.compare("MODSEQ", Qt::CaseInsensitive) == 0) {
            // MODSEQ arrives as a one-element list such as (12345); any other shape is ignored.
            if (value.isList() && value.size() == 1)
                f.modSequence = value.at(0).number();
        } else if (name.compare("ENVELOPE", Qt::CaseInsensitive) == 0) {
            f.envelope = parseEnvelope(value);
        } else if (name.compare("BODYSTRUCTURE", Qt::CaseInsensitive) == 0 ||
                   name.compare("BODY", Qt::CaseInsensitive) == 0) {
            f.bodyStructure = parseBodyStructure(value);
        } else if (name.startsWith("BODY[") || name.startsWith("body[") ||
                   name.startsWith("BINARY[") || name.startsWith("RFC822")) {
            QByteArray section;
            // The RFC822 forms map to the matching sections: the whole message, HEADER and TEXT.
            if (name.compare("RFC822", Qt::CaseInsensitive) == 0)
                section = "";
            else if (name.compare("RFC822.HEADER", Qt::CaseInsensitive) == 0)
                section = "HEADER";
            else if (name.compare("RFC822.TEXT", Qt::CaseInsensitive) == 0)
                section = "TEXT";
            else {
                const qsizetype open = name.indexOf('[');
                const qsizetype close = name.lastIndexOf(']');
                if (close < open)
                    throw ParseError("bad section");
                // Takes the text between the first '[' and the last ']', so a trailing partial
                // origin is dropped. Example: "BODY[header.fields (References)]<0>" gives
                // "HEADER.FIELDS (REFERENCES)".
                section = name.mid(open + 1, close - open - 1).toUpper();
            }
            f.sections[section] = textOf(value);
        }
        // Items we never ask for are skipped.
    }
    return f;
}

} // namespace mail::imap
