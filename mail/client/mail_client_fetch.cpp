/*
 * Turns message sets into IMAP set strings through MessageSequence, and reads messages for
 * MailClient: pages of a mailbox, arbitrary sequences, full contents, single parts and UID
 * searches. Public methods take the beginOperation() guard, select the mailbox and then call
 * fetchLocked. fetchLocked either streams the answers into messages or fetches in one batch,
 * depending on the FetchPreference. A search stores all matching UIDs, newest first, in a
 * SearchResult. Later pages are cut from that list by pageCursor, so the same SearchResult must be
 * passed back to fetchNextSearchPage for each further page.
 */
#include "mail/client/mail_client.h"
#include "mail/client/message_mapping.h"
#include "mail/imap/commands/fetch.h"
#include "mail/imap/commands/search.h"
#include "mail/imap/commands/sequence_set.h"
#include "mail/imap/errors.h"

#include <QLocale>

#include <algorithm>
#include <unordered_map>

namespace mail {

namespace {

// Keeps only ids from 1 to 4294967295 and drops the rest silently, so {0, 5, -1} becomes {5}. The
// same filter applies to lists of sequence numbers, since toSet() uses it for both kinds.
std::vector<quint32> toUids(const std::vector<qint64> &ids)
{
    std::vector<quint32> out;
    out.reserve(ids.size());
    for (qint64 id : ids)
        if (id > 0 && id <= 0xffffffffll)
            out.push_back(quint32(id));
    return out;
}

} // namespace

// --- message sequences ------------------------------------------------------------------------

MessageSequence MessageSequence::uids(std::vector<qint64> uids)
{
    MessageSequence s;
    s._ids = std::move(uids);
    s._byUid = true;
    return s;
}

MessageSequence MessageSequence::sequenceNumbers(std::vector<qint64> numbers)
{
    MessageSequence s;
    s._ids = std::move(numbers);
    s._byUid = false;
    return s;
}

// Starts below 1 are clamped to 1.
MessageSequence MessageSequence::uidsFrom(qint64 start)
{
    MessageSequence s;
    s._from = std::max<qint64>(start, 1);
    s._byUid = true;
    return s;
}

// Both ends are clamped, and the end is raised to the start when it lies below it: uidRange(10, 3)
// gives "10:10".
MessageSequence MessageSequence::uidRange(qint64 first, qint64 last)
{
    MessageSequence s;
    s._from = std::max<qint64>(first, 1);
    s._through = std::max<qint64>(last, *s._from);
    s._byUid = true;
    return s;
}

// An empty list gives a sequence-number sequence with no ids, which isEmpty() reports as empty.
MessageSequence MessageSequence::of(const QList<MessagePtr> &messages)
{
    const bool byUid = !messages.isEmpty() && messages.front()->uid().has_value();
    std::vector<qint64> ids;
    for (const MessagePtr &m : messages) {
        const auto id = byUid ? m->uid() : m->sequenceNumber();
        if (id)
            ids.push_back(*id);
    }
    return byUid ? uids(std::move(ids)) : sequenceNumbers(std::move(ids));
}

// A closed range wins over an open one, and an explicit list is used only when no range is set.
// For example, uidRange(5, 9) gives "5:9".
QByteArray MessageSequence::toSet() const
{
    if (_from && _through)
        return QByteArray::number(*_from) + ':' + QByteArray::number(*_through);
    if (_from)
        return QByteArray::number(*_from) + ":*";
    return imap::formatSequenceSet(toUids(_ids));
}

// --- fetching ---------------------------------------------------------------------------------

QCoro::Task<QList<MessagePtr>> MailClient::fetchLocked(const QByteArray &set, bool byUid,
                                                       FetchPreference preference,
                                                       std::optional<qint64> minimumUid)
{
    // fetchLocked's minimumUid drops answers without a UID or below that UID. The two bodyless
    // preferences stream; the others fetch in one batch and may add bodies.
    if (preference == FetchPreference::envelope || preference == FetchPreference::bodyStructure) {
        // No bodies: each answer becomes its message as it arrives, while the rest is still
        // on its way.
        const QByteArray seed = guidSeed();
        QList<MessagePtr> messages;
        // Maps each sequence number to its index in `messages`, so several FETCH answers for one
        // message fold into a single Message instead of creating duplicates.
        std::unordered_map<quint32, qsizetype> bySequence;
        co_await imap::fetchEach(connection(), set, byUid, fetchItemsFor(preference, condstore()),
                                 [&](imap::FetchData &&d) {
                                     // With a minimum UID, answers lacking a UID are dropped too,
                                     // because they cannot be shown to reach it.
                                     if (minimumUid && (!d.uid || qint64(*d.uid) < *minimumUid))
                                         return;
                                     auto [it, inserted] =
                                         bySequence.try_emplace(d.sequence, messages.size());
                                     if (inserted) {
                                         MessagePtr message = Message::create();
                                         applyFetch(*message, std::move(d), seed);
                                         messages.append(std::move(message));
                                     } else {
                                         applyFetch(*messages[it->second], std::move(d), seed);
                                     }
                                 });
        co_return messages;
    }
    std::vector<imap::FetchData> data =
        co_await imap::fetch(connection(), set, byUid, fetchItemsFor(preference, condstore()));
    if (minimumUid) {
        // "N:*" always matches the highest message, even one below N (RFC 3501 6.4.8).
        std::erase_if(
            data, [&](const imap::FetchData &d) { return !d.uid || qint64(*d.uid) < *minimumUid; });
    }
    // A second fetch, by UID, brings full bodies only for messages whose reported size is within
    // the limit. With the default 262144 and sizes of 1000 and 500000, only the first gets a body.
    // Messages without a reported UID or size keep their envelope only.
    if (preference == FetchPreference::fullWhenWithinSize) {
        std::vector<quint32> small;
        for (const imap::FetchData &d : data)
            if (d.uid && d.size && *d.size <= _settings.downloadSizeLimit)
                small.push_back(*d.uid);
        if (!small.empty()) {
            std::vector<imap::FetchData> bodies = co_await imap::fetch(
                connection(), imap::formatSequenceSet(small), true, fullBodyItems(condstore()));
            // Bodies are merged into the first answer's data by UID. A body whose UID was not in
            // the first answer is dropped.
            std::unordered_map<quint32, imap::FetchData *> byUidIndex;
            for (imap::FetchData &d : data)
                if (d.uid)
                    byUidIndex[*d.uid] = &d;
            for (imap::FetchData &body : bodies) {
                auto it = byUidIndex.find(*body.uid);
                if (it != byUidIndex.end())
                    imap::mergeFetch(*it->second, std::move(body));
            }
        }
    }
    const QByteArray seed = guidSeed();
    QList<MessagePtr> messages;
    messages.reserve(qsizetype(data.size()));
    for (imap::FetchData &d : data)
        messages.append(messageFromFetch(std::move(d), seed));
    co_return messages;
}

// Page 1 is the newest pageSize messages by sequence number. With 100 messages and a pageSize of
// 25, page 2 fetches "51:75". Page 5 gives high = 0 and returns empty. A zero or negative page or
// pageSize also returns empty.
QCoro::Task<QList<MessagePtr>> MailClient::fetchMessages(const Mailbox &mailbox,
                                                         FetchPreference preference, int page,
                                                         int pageSize)
{
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    const qint64 exists = _selected ? _selected->messageCount.value_or(0) : 0;
    const qint64 high = exists - qint64(page - 1) * pageSize;
    if (page < 1 || pageSize < 1 || high < 1)
        co_return {};
    const qint64 low = std::max<qint64>(1, high - pageSize + 1);
    QList<MessagePtr> messages = co_await fetchLocked(
        QByteArray::number(low) + ':' + QByteArray::number(high), false, preference, std::nullopt);
    // Sorted newest first, by descending sequence number.
    std::sort(messages.begin(), messages.end(), [](const MessagePtr &a, const MessagePtr &b) {
        return a->sequenceNumber().value_or(0) > b->sequenceNumber().value_or(0);
    });
    co_return messages;
}

QCoro::Task<QList<MessagePtr>> MailClient::fetchMessageSequence(const Mailbox &mailbox,
                                                                const MessageSequence &sequence,
                                                                FetchPreference preference)
{
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    if (sequence.isEmpty())
        co_return {};
    // An open start is passed as the minimum UID, so the extra highest-message answer that "N:*"
    // can bring is dropped.
    co_return co_await fetchLocked(sequence.toSet(), sequence.isUidSequence(), preference,
                                   sequence.openStart());
}

// Fetches the whole message by UID when it has one, and otherwise by sequence number. maxBytes is
// handed to fullBodyItems.
QCoro::Task<MessagePtr> MailClient::fetchMessageContents(const Mailbox &mailbox,
                                                         const MessagePtr &message,
                                                         std::optional<qint64> maxBytes)
{
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    const bool byUid = message->uid().has_value();
    const auto id = byUid ? message->uid() : message->sequenceNumber();
    if (!id)
        throw ImapError(QStringLiteral("The message has neither a UID nor a sequence number."));
    std::vector<imap::FetchData> data = co_await imap::fetch(
        connection(), QByteArray::number(*id), byUid, fullBodyItems(condstore(), maxBytes));
    for (imap::FetchData &d : data) {
        if ((byUid && d.uid && qint64(*d.uid) == *id) || (!byUid && qint64(d.sequence) == *id)) {
            // An answer without the whole-message section counts as missing and ends in the "no
            // longer on the server" error.
            if (!d.section(QByteArray()))
                break;
            co_return messageFromFetch(std::move(d), guidSeed());
        }
    }
    throw ImapError(QStringLiteral("The message is no longer on the server."));
}

// Returns one MIME part's bytes. The result is looked up under the same upper-cased section name
// that was sent.
QCoro::Task<QByteArray> MailClient::fetchMessagePart(const Mailbox &mailbox,
                                                     const MessagePtr &message,
                                                     const QString &section)
{
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    const bool byUid = message->uid().has_value();
    const auto id = byUid ? message->uid() : message->sequenceNumber();
    if (!id)
        throw ImapError(QStringLiteral("The message has neither a UID nor a sequence number."));
    // Only letters, digits and dots are allowed in a section name, because it is placed directly
    // inside BODY.PEEK[...]. "1.2" passes, while "1 2" throws.
    const QByteArray name = section.toLatin1().toUpper();
    for (char c : name)
        if (!(std::isalnum(uchar(c)) || c == '.'))
            throw ImapError(QStringLiteral("\"%1\" is not a part number.").arg(section));
    // PEEK: downloading a part must not mark the message read.
    const QByteArray items = "(UID BODY.PEEK[" + name + "])";
    std::vector<imap::FetchData> data =
        co_await imap::fetch(connection(), QByteArray::number(*id), byUid, items);
    for (const imap::FetchData &d : data)
        if ((byUid && d.uid && qint64(*d.uid) == *id) || (!byUid && qint64(d.sequence) == *id))
            if (const QByteArray *bytes = d.section(name))
                co_return *bytes;
    throw ImapError(
        QStringLiteral("The server did not return part %1 of the message.").arg(section));
}

// --- search -----------------------------------------------------------------------------------

namespace {

// Builds the search criteria as (text, flag) pairs. The flag is true only for the user's query
// text. Listed criteria must all match, and "ALL" is used when there are none.
std::vector<imap::SearchTerm> searchTerms(const MailSearch &search)
{
    std::vector<imap::SearchTerm> terms;
    const QByteArray text = search.query.trimmed().toUtf8();
    if (search.since) {
        // Formatted with the C locale, so the month is always an English abbreviation whatever the
        // user's locale.
        const QString day = QLocale::c().toString(*search.since, QStringLiteral("d-MMM-yyyy"));
        terms.push_back({"SINCE " + day.toLatin1(), false});
    }
    auto key = [&](const char *name) {
        terms.push_back({name, false});
        terms.push_back({text, true});
    };
    if (!text.isEmpty()) {
        switch (search.type) {
        case SearchQueryType::allTextHeaders:
            // IMAP OR is a prefix operator taking two keys, so three ORs in front join the four
            // header keys that follow into one criterion.
            terms.push_back({"OR OR OR", false});
            key("FROM");
            key("TO");
            key("CC");
            key("SUBJECT");
            break;
        case SearchQueryType::from:
            key("FROM");
            break;
        case SearchQueryType::to:
            key("TO");
            break;
        case SearchQueryType::subject:
            key("SUBJECT");
            break;
        case SearchQueryType::body:
            key("BODY");
            break;
        }
    }
    if (terms.empty())
        terms.push_back({"ALL", false});
    return terms;
}

} // namespace

// Runs UID SEARCH and fetches the first page right away. An empty query with no date searches ALL.
QCoro::Task<SearchResult> MailClient::searchMessages(const Mailbox &mailbox, MailSearch search)
{
    auto guard = co_await beginOperation();
    co_await ensureSelectedLocked(mailbox);
    const bool hasText = !search.query.trimmed().isEmpty();
    std::vector<quint32> uids =
        co_await imap::uidSearch(connection(), searchTerms(search), hasText);
    // Sorted descending and then deduplicated, so matchingUids is newest first with each UID once.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    SearchResult result;
    result.search = std::move(search);
    // A pageSize below 1 is replaced by 25, because paging divides the matches by it.
    if (result.search.pageSize < 1)
        result.search.pageSize = 25;
    result.mailbox = *_selected;
    result.matchingUids.assign(uids.begin(), uids.end());
    if (result.hasNextPage())
        co_await fetchSearchPageLocked(result);
    co_return result;
}

// Returns empty without selecting anything once every page has been fetched.
QCoro::Task<QList<MessagePtr>> MailClient::fetchNextSearchPage(SearchResult &result)
{
    auto guard = co_await beginOperation();
    if (!result.hasNextPage())
        co_return {};
    co_await ensureSelectedLocked(result.mailbox);
    co_return co_await fetchSearchPageLocked(result);
}

// Fetches the UIDs from pageCursor × pageSize up to the next multiple or the end of the list. With
// 60 matches and a pageSize of 25, the third call fetches indices 50 to 59. It then advances
// pageCursor and appends the page to result.messages.
QCoro::Task<QList<MessagePtr>> MailClient::fetchSearchPageLocked(SearchResult &result)
{
    const std::size_t begin = std::size_t(result.pageCursor) * std::size_t(result.search.pageSize);
    const std::size_t end =
        std::min(result.matchingUids.size(), begin + std::size_t(result.search.pageSize));
    std::vector<qint64> page(result.matchingUids.begin() + qsizetype(begin),
                             result.matchingUids.begin() + qsizetype(end));
    QList<MessagePtr> messages = co_await fetchLocked(MessageSequence::uids(page).toSet(), true,
                                                      result.search.fetchPreference, std::nullopt);
    // The messages are re-sorted by descending UID to match the order of matchingUids.
    std::sort(messages.begin(), messages.end(), [](const MessagePtr &a, const MessagePtr &b) {
        return a->uid().value_or(0) > b->uid().value_or(0);
    });
    result.pageCursor += 1;
    result.messages += messages;
    co_return messages;
}

} // namespace mail
