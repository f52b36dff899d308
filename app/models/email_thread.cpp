/*
 * Implements the list-row accessors of a conversation value, subject normalisation and each
 * message's key in the reply graph. The row preview, subject and attachment flag are computed on
 * first read and kept in mutable caches, so a const thread fills them lazily. rowMessage prefers
 * listMessage over the newest message, and both preview and subject read from it. Subject
 * normalisation strips stacked reply prefixes and outer blanks through a view into the input, and
 * makes a copy only when inner white space must be collapsed.
 */
#include "app/models/email_thread.h"

#include "app/models/message_identity.h"
#include "app/models/preview_text.h"
#include "app/models/preview_text_scan.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <vector>

namespace tolvane {

// --- EmailThread ---------------------------------------------------------------------------

const mail::MessagePtr &EmailThread::rowMessage() const
{
    return listMessage ? listMessage : latest();
}

const mail::MessagePtr &EmailThread::latest() const
{
    static const mail::MessagePtr none;
    // The static null pointer lets an empty thread return a reference that cannot dangle; callers
    // must test it before use.
    return messages.isEmpty() ? none : messages.last();
}

bool EmailThread::hasUnseen() const
{
    // Each message is dereferenced without a null test, so the list must hold no null pointers.
    return std::any_of(messages.begin(), messages.end(),
                       [](const mail::MessagePtr &message) { return !message->isSeen(); });
}

bool EmailThread::isFlagged() const
{
    return std::any_of(messages.begin(), messages.end(),
                       [](const mail::MessagePtr &message) { return message->isFlagged(); });
}

QString EmailThread::rowPreview() const
{
    if (!_rowPreviewCache) {
        QString text;
        // A snippet that throws is treated like an empty one, so the row shows the placeholder
        // instead of failing.
        try {
            if (const auto &message = rowMessage())
                text = snippet(*message, defaultSnippetLength);
        } catch (...) {
            text.clear();
        }
        // The placeholder is cached too, so a failing snippet is tried only once per thread value.
        _rowPreviewCache = text.isEmpty() ? emptyPreviewText : text;
    }
    return *_rowPreviewCache;
}

QString EmailThread::rowSubject() const
{
    if (!_rowSubjectCache) {
        const auto &message = rowMessage();
        _rowSubjectCache = message ? subjectFor(*message) : noSubjectText;
    }
    return *_rowSubjectCache;
}

namespace {

bool hasAttachmentPart(const mail::BodyPart &root)
{
    bool found = false;
    root.walk([&](const mail::BodyPart &part) {
        if (part.isAttachment())
            found = true;
        return !found;
    });
    return found;
}

std::optional<QString> decodedSubject(const mail::Message &message)
{
    // A subject whose decoding throws counts as absent, which subjectFor turns into noSubjectText.
    try {
        return message.subject();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

bool EmailThread::hasAttachments() const
{
    if (!_attachmentsCache) {
        _attachmentsCache =
            std::any_of(messages.begin(), messages.end(), [](const mail::MessagePtr &message) {
                // The body structure is tried first and the parsed content second; a message with
                // neither counts as having no attachment.
                if (message->bodyStructure())
                    return hasAttachmentPart(*message->bodyStructure());
                if (message->content())
                    return hasAttachmentPart(message->content()->structure());
                return false;
            });
    }
    return *_attachmentsCache;
}

QString EmailThread::subjectFor(const mail::Message &message)
{
    const QString subject = normalizeSubject(decodedSubject(message));
    return subject.isEmpty() ? noSubjectText : subject;
}

EmailThread EmailThread::withListMessage(mail::MessagePtr message) const
{
    // Fields are copied one by one, so the three row caches start empty and are recomputed for the
    // new list message.
    EmailThread thread;
    thread.id = id;
    thread.subject = subject;
    thread.messages = messages;
    thread.participants = participants;
    thread.subjects = subjects;
    thread.listMessage = std::move(message);
    return thread;
}

// --- subjects ------------------------------------------------------------------------------

namespace {

// The length of a reply or forward prefix at the start of `text`
// ("(re|fwd?|aw|sv)\s*(\[\d+\])?\s*:\s*", case ignored), or 0.
qsizetype replyPrefixLength(QStringView text)
{
    // For "Re [2] : Hi", "re" gives 2, the blank is skipped to the '[', the digit ends at ']', so
    // i moves past it and its blank to the ':' at 7, and the result is 9, the offset of "Hi".
    qsizetype i = 0;
    // "fwd" is tested before "fw" so the longer prefix wins.
    if (scan::hasAt(text, 0, u"fwd"))
        i = 3;
    else if (scan::hasAt(text, 0, u"fw") || scan::hasAt(text, 0, u"re") ||
             scan::hasAt(text, 0, u"aw") || scan::hasAt(text, 0, u"sv"))
        i = 2;
    else
        return 0;
    i = scan::skipSpaces(text, i);
    if (i < text.size() && text[i] == u'[') {
        qsizetype k = i + 1;
        while (k < text.size() && scan::isAsciiDigit(text[k]))
            ++k;
        // A bracket with no digits or no closing ']' is left in place, so the ':' test then fails:
        // "Re[x]:" is no prefix.
        if (k > i + 1 && k < text.size() && text[k] == u']')
            i = scan::skipSpaces(text, k + 1);
    }
    if (i >= text.size() || text[i] != u':')
        return 0;
    return scan::skipSpaces(text, i + 1);
}

} // namespace

namespace {

// Most subjects need no change; those are handed back as they are, without a copy.
bool isNormalSubject(QStringView text)
{
    if (text.isEmpty())
        return true;
    if (scan::isSpace(text.front()) || scan::isSpace(text.back()) || replyPrefixLength(text))
        return false;
    // Inner white space passes only as single ' ' characters; a tab or two blanks in a row need
    // collapsing.
    bool previousSpace = false;
    for (QChar c : text) {
        const bool space = scan::isSpace(c);
        if (space && (c != u' ' || previousSpace))
            return false;
        previousSpace = space;
    }
    return true;
}

} // namespace

QStringView normalizeSubjectView(QStringView subject, QString &storage)
{
    // On this path the result is the input view itself, which normalizeSubject detects by pointer.
    if (isNormalSubject(subject))
        return subject;
    QStringView text = scan::trimmedView(subject);
    // Prefixes can be stacked, as in "Re: Fwd: x", so they are stripped until none is left,
    // trimming after each one.
    while (const qsizetype prefix = replyPrefixLength(text))
        text = scan::trimmedView(text.mid(prefix));
    // Still a view into `subject`; storage stays null.
    if (isNormalSubject(text))
        return text;
    // The only copy; the returned view points into storage, so storage must outlive it.
    storage = scan::collapseSpaces(text);
    return storage;
}

QString normalizeSubject(const std::optional<QString> &subject)
{
    if (!subject)
        return {};
    QString storage;
    const QStringView text = normalizeSubjectView(*subject, storage);
    // Same data pointer and size means nothing changed, so the original string is returned and its
    // data shared.
    if (text.data() == subject->data() && text.size() == subject->size())
        return *subject; // unchanged: share it
    // A null storage means the view is a slice of the input and must be copied out; otherwise the
    // collapsed copy is returned.
    return storage.isNull() ? text.toString() : storage;
}

// --- grouping ------------------------------------------------------------------------------

QString threadKeyOf(const mail::Message &message)
{
    // A blank header falls through to the envelope, then to the guid, so every message gets a
    // non-empty key.
    if (auto header = message.header(u"Message-ID")) {
        QString key = scan::trimmed(*header);
        if (!key.isEmpty())
            return key;
    }
    if (message.envelope() && message.envelope()->messageId) {
        QString key = scan::trimmed(*message.envelope()->messageId);
        if (!key.isEmpty())
            return key;
    }
    if (const auto guid = message.guid())
        return QStringLiteral("guid:") + QString::number(*guid);
    return QStringLiteral("object:") + QString::number(message.serial());
}

} // namespace tolvane
