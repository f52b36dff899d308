/*
 * Normalises Message-IDs and e-mail addresses so that two copies of one message, or two spellings
 * of one mailbox, compare equal, and reads the sender from the first From address.
 * canonicalMessageId tries the header and then the envelope, both through canonicalMessageIdText.
 * mailboxMessageIdentity falls back from that id to the UID, the sequence number and the object
 * serial. isFromMe normalises both addresses with canonicalMailboxAddress before comparing them.
 */
#include "app/models/message_identity.h"

#include "app/models/preview_text_scan.h"

namespace tolvane {

namespace {

// Google's consumer mail domain and its older alternative.
constexpr QStringView consumerGoogleDomain = u"gmail.com";
constexpr QStringView alternativeGoogleDomain = u"googlemail.com";

} // namespace

std::optional<QString> canonicalMessageIdText(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    // White space is removed throughout, not only trimmed: " <A b@X> " becomes "<Ab@X>" before the
    // brackets are looked at.
    QString id;
    id.reserve(text->size());
    for (QChar c : *text) {
        if (!scan::isSpace(c))
            id += c;
    }
    QStringView inner = id;
    // Brackets are stripped only as a matching pair, so "abc" and "<ABC>" both give "<abc>".
    if (inner.size() >= 2 && inner.startsWith(u'<') && inner.endsWith(u'>'))
        inner = inner.mid(1, inner.size() - 2);
    // An id of only white space, or just "<>", gives none, so callers fall back to the next
    // source.
    if (inner.isEmpty())
        return std::nullopt;
    return u'<' + inner.toString().toLower() + u'>';
}

std::optional<QString> canonicalMessageId(const mail::Message &message)
{
    // A missing or blank header gives none here, which lets the envelope's id be used instead.
    if (auto fromHeader = canonicalMessageIdText(message.header(u"Message-ID")))
        return fromHeader;
    if (message.envelope())
        return canonicalMessageIdText(message.envelope()->messageId);
    return std::nullopt;
}

QString mailboxMessageIdentity(const mail::Message &message)
{
    if (auto id = canonicalMessageId(message))
        return *id;
    if (auto uid = message.uid())
        return QStringLiteral("uid:") + QString::number(*uid);
    if (auto seq = message.sequenceNumber())
        return QStringLiteral("seq:") + QString::number(*seq);
    return QStringLiteral("object:") + QString::number(message.serial());
}

QString canonicalMailboxAddress(QStringView address)
{
    const QString lowered = scan::trimmed(address).toLower();
    const qsizetype at = lowered.lastIndexOf(u'@');
    // With no "@", or one at the start or end, only the lowered and trimmed text comes back; tag
    // and dot rules are not applied.
    if (at <= 0 || at == lowered.size() - 1)
        return lowered;
    QStringView local = QStringView(lowered).left(at);
    QStringView domain = QStringView(lowered).mid(at + 1);
    if (const qsizetype plus = local.indexOf(u'+'); plus >= 0)
        local = local.left(plus);
    if (domain == alternativeGoogleDomain)
        domain = consumerGoogleDomain;
    QString result;
    result.reserve(local.size() + 1 + domain.size());
    if (domain == consumerGoogleDomain) {
        for (QChar c : local) {
            if (c != u'.')
                result += c;
        }
    } else {
        result += local;
    }
    result += u'@';
    result += domain;
    return result;
}

std::optional<QString> fromEmail(const mail::Message &message)
{
    const mail::AddressList from = message.from();
    if (from.isEmpty())
        return std::nullopt;
    return from.first().email;
}

QString fromDisplay(const mail::Message &message)
{
    const mail::AddressList from = message.from();
    if (from.isEmpty())
        return QStringLiteral("Unknown");
    const mail::Address &first = from.first();
    if (first.name) {
        const QString name = scan::trimmed(*first.name);
        if (!name.isEmpty())
            return name;
    }
    return first.email;
}

bool isFromMe(const mail::Message &message, QStringView address)
{
    const auto email = fromEmail(message);
    if (!email)
        return false;
    return canonicalMailboxAddress(*email) == canonicalMailboxAddress(address);
}

} // namespace tolvane
