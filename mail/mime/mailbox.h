#pragma once

#include <QChar>
#include <QFlags>
#include <QString>
#include <QStringView>

#include <optional>

namespace mail {

// The role and markers of a server folder. Roles come from SPECIAL-USE (RFC 6154) or from the
// name "INBOX"; the markers from LIST attributes (\Noselect, \NonExistent) or from the server's
// own notion of a virtual folder (for instance a search folder).
enum class MailboxFlag : unsigned {
    inbox = 1u << 0,
    sent = 1u << 1,
    drafts = 1u << 2,
    trash = 1u << 3,
    junk = 1u << 4,
    archive = 1u << 5,
    flagged = 1u << 6,
    all = 1u << 7,
    noSelect = 1u << 8,
    nonExistent = 1u << 9,
    isVirtual = 1u << 10,
};
Q_DECLARE_FLAGS(MailboxFlags, MailboxFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(MailboxFlags)

// The flag a LIST attribute stands for ("\Sent", "\Junk", "\Noselect", ...; case-insensitive),
// or none for attributes without a meaning here (\HasChildren, \Marked, ...).
std::optional<MailboxFlag> mailboxFlagForAttribute(QStringView attribute);

// Mailbox names on the wire are modified UTF-7 (RFC 3501 section 5.1.3): printable ASCII stands
// for itself except "&", which is written "&-"; every other run of characters is "&" + modified
// base64 of its UTF-16 code units ("," instead of "/") + "-".
QString encodeModifiedUtf7(QStringView name);
// The inverse. None when the text is not valid modified UTF-7 (an unterminated or empty-but-
// not-"&-" shift, bad base64, leftover bits, an encoded printable ASCII character, or raw 8-bit).
std::optional<QString> decodeModifiedUtf7(QStringView encoded);

// A server folder as listed and, when selected or examined, with its counters. A plain value.
struct Mailbox
{
    QString path;        // decoded full path, "Archive/2024"
    QString encodedPath; // the path as the server spells it (modified UTF-7); names it on the wire
    std::optional<QChar> delimiter; // hierarchy delimiter; none for a flat namespace
    MailboxFlags flags;

    std::optional<qint64> uidValidity;
    std::optional<qint64> uidNext;
    std::optional<qint64> messageCount;
    std::optional<qint64> unseenCount;
    std::optional<qint64> highestModSequence;

    // The decoded name: the last component of `path` by the delimiter (the whole path without one).
    QString name() const;
    bool hasFlag(MailboxFlag flag) const { return flags.testFlag(flag); }
    // Not marked no-select or non-existent.
    bool isSelectable() const;

    // From the server's spelling; a path that is not valid modified UTF-7 is kept as spelled, so
    // the folder still shows and can be addressed.
    static Mailbox fromEncodedPath(const QString &encodedPath, std::optional<QChar> delimiter,
                                   MailboxFlags flags = {});
    // From a decoded path (a folder the user names).
    static Mailbox fromPath(const QString &path, std::optional<QChar> delimiter,
                            MailboxFlags flags = {});

    // Same folder and same reported state.
    friend bool operator==(const Mailbox &, const Mailbox &) = default;
};

} // namespace mail
