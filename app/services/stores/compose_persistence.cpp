/*
 * Keeps saved drafts and the outgoing queue in one versioned JSON file and converts each entry to
 * and from JSON. load reads the file on a worker; when the content does not parse, has another
 * version or holds a non-array list, it flags the shared state so that the next save first moves
 * the old file aside instead of overwriting it. Saves are enqueued on a shared SerialQueue; each
 * writes a ".tmp" file, moves the old file aside when flagged, then replaces the target. The
 * shared state sits behind a shared_ptr so queued saves outlive the ComposePersistence that queued
 * them.
 */
#include "app/services/stores/compose_persistence.h"

#include "base/log.h"
#include "base/serial_queue.h"
#include "platform/app_support_directory.h"
#include "platform/atomic_file.h"
#include "platform/worker.h"

#include <QFileInfo>

#include <algorithm>

namespace tolvane {

namespace {

using namespace std::chrono;

// outgoingStateName indexes this array by the enum's integer value, so its order has to follow the
// order of OutgoingState.
const char *const stateNames[] = {"waiting", "sending", "failed"};

// An empty string counts as absent, so the required fields of drafts and outbox entries must hold
// some text.
std::optional<QString> nonEmptyText(const Json &object, const char *key)
{
    auto text = optionalString(object, key);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// A time that does not parse gives none, and both callers then reject the entry.
std::optional<Instant> timeMember(const Json &object, const char *key)
{
    const auto text = optionalString(object, key);
    return text ? fromIso8601(*text) : std::nullopt;
}

struct Decoded
{
    ComposeSnapshot snapshot;
    // Only set for problems with the whole file; a single bad entry is dropped without setting it.
    bool keepAside = false; // the file holds something this version must not overwrite
    std::optional<QString> error;
};

// Invalid drafts and outbox entries are left out of the snapshot, and the next save writes the
// file without them.
Decoded decode(const QByteArray &bytes)
{
    Decoded result;
    Json document;
    try {
        document = parseJson(bytes);
    } catch (const JsonError &e) {
        result.keepAside = true;
        result.error = e.message();
        return result;
    }
    const Json *version = document.is_object() ? member(document, "version") : nullptr;
    // A missing or different version is kept aside without an error text, so load logs nothing for
    // it.
    if (!version || !version->is_number() || version->get<double>() != 1.0) {
        result.keepAside = true;
        return result;
    }
    const Json *drafts = member(document, "drafts");
    const Json *outbox = member(document, "outbox");
    // Absent or null lists count as empty; only a present value of another type puts the file
    // aside.
    if ((drafts && !drafts->is_null() && !drafts->is_array()) ||
        (outbox && !outbox->is_null() && !outbox->is_array())) {
        result.keepAside = true;
        result.error = QStringLiteral("\"drafts\" or \"outbox\" is not an array");
        return result;
    }
    if (drafts && drafts->is_array())
        for (const Json &element : *drafts)
            if (auto draft = SavedDraft::tryFromJson(element); draft && !draft->isEmpty())
                result.snapshot.drafts.push_back(std::move(*draft));
    if (outbox && outbox->is_array())
        for (const Json &element : *outbox)
            if (auto entry = QueuedOutgoingMessage::tryFromJson(element))
                result.snapshot.outbox.push_back(std::move(*entry));
    // Drafts go newest updatedAt first and the outbox earliest sendAt first; stable sorting keeps
    // equal times in file order.
    std::stable_sort(result.snapshot.drafts.begin(), result.snapshot.drafts.end(),
                     [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });
    std::stable_sort(result.snapshot.outbox.begin(), result.snapshot.outbox.end(),
                     [](const auto &a, const auto &b) { return a.sendAt < b.sendAt; });
    return result;
}

QByteArray encode(const std::vector<SavedDraft> &drafts,
                  const std::vector<QueuedOutgoingMessage> &outbox)
{
    Json document = Json::object();
    document["version"] = 1;
    Json draftList = Json::array();
    for (const auto &draft : drafts)
        draftList.push_back(draft.toJson());
    Json outboxList = Json::array();
    for (const auto &entry : outbox)
        outboxList.push_back(entry.toJson());
    document["drafts"] = std::move(draftList);
    document["outbox"] = std::move(outboxList);
    return dumpJson(document);
}

} // namespace

QString outgoingStateName(OutgoingState state)
{
    return QString::fromLatin1(stateNames[int(state)]);
}

QString composeTimeText(Instant time)
{
    // floor rather than a cast rounds down for times before 1970, so the time of day below stays
    // non-negative.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{time - day};
    const auto micros = tod.subseconds().count();
    QString text = QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d.%03lld", int(ymd.year()),
                                     unsigned(ymd.month()), unsigned(ymd.day()),
                                     int(tod.hours().count()), int(tod.minutes().count()),
                                     int(tod.seconds().count()), (long long)(micros / 1000));
    // Microseconds are written only when present: 12:00:00.123000 gives ".123Z", 12:00:00.123456
    // gives ".123456Z".
    if (micros % 1000 != 0)
        text += QString::asprintf("%03lld", (long long)(micros % 1000));
    return text + QLatin1Char('Z');
}

bool SavedDraft::isEmpty() const
{
    // Whitespace-only fields count as empty; id and accountId are not considered.
    return to.trimmed().isEmpty() && cc.trimmed().isEmpty() && bcc.trimmed().isEmpty() &&
           subject.trimmed().isEmpty() && body.trimmed().isEmpty() && attachmentPaths.isEmpty();
}

Json SavedDraft::toJson() const
{
    Json o = Json::object();
    o["id"] = tolvane::toJson(id);
    o["accountId"] = tolvane::toJson(accountId);
    o["to"] = tolvane::toJson(to);
    o["cc"] = tolvane::toJson(cc);
    o["bcc"] = tolvane::toJson(bcc);
    o["subject"] = tolvane::toJson(subject);
    o["body"] = tolvane::toJson(body);
    Json paths = Json::array();
    for (const QString &path : attachmentPaths)
        paths.push_back(tolvane::toJson(path));
    o["attachmentPaths"] = std::move(paths);
    o["updatedAt"] = tolvane::toJson(composeTimeText(updatedAt));
    return o;
}

std::optional<SavedDraft> SavedDraft::tryFromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    try {
        SavedDraft draft;
        auto id = nonEmptyText(value, "id");
        auto account = nonEmptyText(value, "accountId");
        // id and accountId are required; any other text field missing or null becomes an empty
        // string.
        if (!id || !account)
            return std::nullopt;
        draft.id = *id;
        draft.accountId = *account;
        draft.to = optionalString(value, "to").value_or(QString());
        draft.cc = optionalString(value, "cc").value_or(QString());
        draft.bcc = optionalString(value, "bcc").value_or(QString());
        draft.subject = optionalString(value, "subject").value_or(QString());
        draft.body = optionalString(value, "body").value_or(QString());
        if (const Json *paths = member(value, "attachmentPaths"); paths && !paths->is_null()) {
            // A non-array attachmentPaths rejects the draft, while non-string elements inside an
            // array are only skipped.
            if (!paths->is_array())
                return std::nullopt;
            for (const Json &path : *paths)
                if (path.is_string())
                    draft.attachmentPaths.append(toQString(path));
        }
        const auto updated = timeMember(value, "updatedAt");
        // Without a parsable updatedAt the draft is rejected, since decode sorts drafts by it.
        if (!updated)
            return std::nullopt;
        draft.updatedAt = *updated;
        return draft;
    } catch (const JsonError &) {
        return std::nullopt;
    }
}

QueuedOutgoingMessage QueuedOutgoingMessage::copyWith(OutgoingState newState,
                                                      std::optional<Instant> newSendAt,
                                                      std::optional<QString> newLastError,
                                                      bool clearError) const
{
    QueuedOutgoingMessage copy = *this;
    copy.state = newState;
    if (newSendAt)
        copy.sendAt = *newSendAt;
    // The error is always replaced: passing none clears it just as clearError does, and clearError
    // drops even a given error.
    copy.lastError = clearError ? std::nullopt : std::move(newLastError);
    return copy;
}

Json QueuedOutgoingMessage::toJson() const
{
    Json o = Json::object();
    o["id"] = tolvane::toJson(id);
    o["accountId"] = tolvane::toJson(accountId);
    o["rawMime"] = tolvane::toJson(rawMime);
    o["fromEmail"] = tolvane::toJson(fromEmail);
    o["createdAt"] = tolvane::toJson(composeTimeText(createdAt));
    o["sendAt"] = tolvane::toJson(composeTimeText(sendAt));
    o["state"] = tolvane::toJson(outgoingStateName(state));
    // No error leaves the key out rather than writing null; the reader treats both as none.
    if (lastError)
        o["lastError"] = tolvane::toJson(*lastError);
    return o;
}

std::optional<QueuedOutgoingMessage> QueuedOutgoingMessage::tryFromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    try {
        QueuedOutgoingMessage entry;
        auto id = nonEmptyText(value, "id");
        auto account = nonEmptyText(value, "accountId");
        auto mime = nonEmptyText(value, "rawMime");
        if (!id || !account || !mime)
            return std::nullopt;
        entry.id = *id;
        entry.accountId = *account;
        entry.rawMime = *mime;
        entry.fromEmail = optionalString(value, "fromEmail").value_or(QString());
        const auto created = timeMember(value, "createdAt");
        const auto sendAt = timeMember(value, "sendAt");
        // Both times are required; an entry missing either is dropped from the outbox on load.
        if (!created || !sendAt)
            return std::nullopt;
        entry.createdAt = *created;
        entry.sendAt = *sendAt;
        // Only "failed" survives a restart as it was; an entry caught mid-send is due again.
        entry.state = optionalString(value, "state") == QStringLiteral("failed")
                          ? OutgoingState::failed
                          : OutgoingState::waiting;
        entry.lastError = optionalString(value, "lastError");
        return entry;
    } catch (const JsonError &) {
        return std::nullopt;
    }
}

struct ComposePersistence::Shared
{
    SerialQueue saves;
    // Set by load when the file's content could not be used; cleared after the next save
    // completes.
    bool moveAsideBeforeSave = false;
};

ComposePersistence::ComposePersistence() : ComposePersistence(defaultFilePath()) {}

ComposePersistence::ComposePersistence(QString filePath)
    : _filePath(std::move(filePath)), _shared(std::make_shared<Shared>())
{}

ComposePersistence::~ComposePersistence() = default;

QString ComposePersistence::defaultFilePath()
{
    return joinPath(applicationSupportDirectory(), QStringLiteral("tolvane-compose-v1.json"));
}

QCoro::Task<ComposeSnapshot> ComposePersistence::load()
{
    const QString path = _filePath;
    // Copies taken before the first suspension so the coroutine does not read members of this
    // object afterwards.
    const auto shared = _shared;
    try {
        auto work = [path] { return readFileIfExists(path); };
        const auto bytes = co_await onWorker(std::move(work));
        if (!bytes)
            co_return ComposeSnapshot{};
        Decoded decoded = decode(*bytes);
        // The flag is set but whatever did decode is still returned, often an empty snapshot.
        if (decoded.keepAside)
            shared->moveAsideBeforeSave = true;
        if (decoded.error)
            logLine(QStringLiteral("tolvane: compose queue could not be loaded: ") +
                    *decoded.error);
        co_return std::move(decoded.snapshot);
    } catch (...) {
        // A read failure also flags the file, since its content is unknown and must not be
        // overwritten.
        shared->moveAsideBeforeSave = true;
        logLine(QStringLiteral("tolvane: compose queue could not be loaded: ") +
                describeException(std::current_exception()));
    }
    co_return ComposeSnapshot{};
}

// One queued save. A type in a named namespace rather than a closure: a closure or a type of an
// unnamed namespace has no linkage, which the queue's coroutine frames cannot hold without a
// warning. It keeps the shared state alive, so saves still waiting when the persistence goes away
// are written.
namespace compose_operations {

struct Save
{
    std::shared_ptr<ComposePersistence::Shared> shared;
    QString path;
    std::vector<SavedDraft> drafts;
    std::vector<QueuedOutgoingMessage> outbox;

    QCoro::Task<void> operator()()
    {
        // The flag is read on the caller's thread and passed by value, so the worker never touches
        // the shared state.
        const bool moveAsideFirst = shared->moveAsideBeforeSave;
        // The lists are moved into the worker, so each Save can be run only once.
        auto work = [path = path, moveAsideFirst, drafts = std::move(drafts),
                     outbox = std::move(outbox)] {
            makeDirectories(QFileInfo(path).absolutePath());
            const QString temp = path + QStringLiteral(".tmp");
            // The new content is complete on disk before the old file is moved or replaced, so a
            // failed write leaves the existing file untouched.
            writeFlushed(temp, encode(drafts, outbox));
            std::optional<QString> aside;
            // moveAside returns the name the old file was kept under, which is logged once the
            // worker is done.
            if (moveAsideFirst && QFileInfo::exists(path))
                aside = moveAside(path);
            replaceFile(temp, path);
            return aside;
        };
        const std::optional<QString> kept = co_await onWorker(std::move(work));
        // Reached only when the worker succeeded; if it throws, the flag stays set and the next
        // save moves the file aside again.
        shared->moveAsideBeforeSave = false;
        if (kept)
            logLine(QStringLiteral("tolvane: unreadable compose queue kept as ") + *kept);
    }
};

} // namespace compose_operations

QCoro::Task<void> ComposePersistence::save(std::vector<SavedDraft> drafts,
                                           std::vector<QueuedOutgoingMessage> outbox)
{
    // The queue holds the returned task; the Save owns copies of the path and the shared state,
    // not this object.
    return _shared->saves.enqueue(
        compose_operations::Save{_shared, _filePath, std::move(drafts), std::move(outbox)});
}

} // namespace tolvane
