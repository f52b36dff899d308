/*
 * Converts BackgroundSyncStatus to and from a versioned JSON object and keeps it as text under one
 * preference key. load reloads the preference file before reading and falls back to the default
 * status on any failure; update runs load, applies the caller's transform and writes the result
 * back. tryFromJson rejects the whole document on a wrong version or a field of the wrong type.
 */
#include "app/services/stores/background_sync_status.h"

#include "platform/preference_store.h"

#include <cmath>

namespace tolvane {

namespace {

// Changing this key leaves earlier stored statuses unread, and load then returns the default
// status.
const QString statusKey = QStringLiteral("background.sync.status.v1");

Json timeOrNull(const std::optional<Instant> &time)
{
    // An absent time is written as null rather than left out, so toJson writes every key.
    return time ? toJson(toIso8601(*time)) : Json(nullptr);
}

// A string that parses, or none for null, absent or a string that does not parse.
std::optional<Instant> readTime(const Json &object, const char *key)
{
    const auto text = optionalString(object, key); // throws for another type
    return text ? fromIso8601(*text) : std::nullopt;
}

qint64 readCount(const Json &object, const char *key)
{
    const auto number = optionalNumber(object, key);
    if (!number)
        return 0;
    // 9.2e18 stays just below the qint64 limit of about 9.22e18, so the conversions below cannot
    // overflow; NaN, infinity or a larger count rejects the whole status.
    if (!std::isfinite(*number) || std::fabs(*number) >= 9.2e18)
        throw JsonError(QStringLiteral("count out of range"));
    // Integers are read exactly; a double would round large ones.
    const Json *value = member(object, key);
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<qint64>();
    // Unsigned and fractional values go through the double and are truncated toward zero, e.g. 3.9
    // reads as 3 and -2.7 as -2.
    return qint64(std::trunc(*number));
}

} // namespace

BackgroundSyncStatus
BackgroundSyncStatus::copyWith(bool clearError, const BackgroundSyncStatusChanges &changes) const
{
    // scheduled and every field the changes leave empty are copied unchanged; there is no way to
    // set a value back to none here except lastError through clearError.
    BackgroundSyncStatus copy = *this;
    if (changes.lastStartedAt)
        copy.lastStartedAt = changes.lastStartedAt;
    if (changes.lastCompletedAt)
        copy.lastCompletedAt = changes.lastCompletedAt;
    if (changes.successfulAccounts)
        copy.successfulAccounts = *changes.successfulAccounts;
    if (changes.failedAccounts)
        copy.failedAccounts = *changes.failedAccounts;
    if (changes.cachedMessages)
        copy.cachedMessages = *changes.cachedMessages;
    if (changes.postedNotifications)
        copy.postedNotifications = *changes.postedNotifications;
    if (changes.systemNotificationsAllowed)
        copy.systemNotificationsAllowed = changes.systemNotificationsAllowed;
    if (clearError)
        copy.lastError.reset();
    else if (changes.lastError)
        copy.lastError = changes.lastError;
    return copy;
}

Json BackgroundSyncStatus::toJson() const
{
    Json o = Json::object();
    // tryFromJson accepts only this version, so the two must change together.
    o["version"] = 1;
    o["scheduled"] = scheduled;
    o["lastStartedAt"] = timeOrNull(lastStartedAt);
    o["lastCompletedAt"] = timeOrNull(lastCompletedAt);
    o["successfulAccounts"] = successfulAccounts;
    o["failedAccounts"] = failedAccounts;
    o["cachedMessages"] = cachedMessages;
    o["postedNotifications"] = postedNotifications;
    o["systemNotificationsAllowed"] =
        systemNotificationsAllowed ? Json(*systemNotificationsAllowed) : Json(nullptr);
    o["lastError"] = lastError ? tolvane::toJson(*lastError) : Json(nullptr);
    return o;
}

std::optional<BackgroundSyncStatus> BackgroundSyncStatus::tryFromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const Json *version = member(value, "version");
    // The version is compared as a double, so both 1 and 1.0 are accepted.
    if (!version || !version->is_number() || version->get<double>() != 1.0)
        return std::nullopt;
    try {
        BackgroundSyncStatus status;
        const Json *scheduled = member(value, "scheduled");
        // A non-boolean scheduled reads as false instead of rejecting the status.
        status.scheduled = scheduled && scheduled->is_boolean() && scheduled->get<bool>();
        status.lastStartedAt = readTime(value, "lastStartedAt");
        status.lastCompletedAt = readTime(value, "lastCompletedAt");
        status.successfulAccounts = readCount(value, "successfulAccounts");
        status.failedAccounts = readCount(value, "failedAccounts");
        status.cachedMessages = readCount(value, "cachedMessages");
        status.postedNotifications = readCount(value, "postedNotifications");
        status.systemNotificationsAllowed = optionalBool(value, "systemNotificationsAllowed");
        status.lastError = optionalString(value, "lastError");
        return status;
    } catch (const JsonError &) {
        return std::nullopt;
    }
}

BackgroundSyncStatusStore::BackgroundSyncStatusStore()
    : BackgroundSyncStatusStore(PreferenceStore::shared())
{}

BackgroundSyncStatusStore::BackgroundSyncStatusStore(std::shared_ptr<PreferenceStore> preferences)
    : _preferences(std::move(preferences))
{}

QCoro::Task<BackgroundSyncStatus> BackgroundSyncStatusStore::load()
{
    try {
        // Reloads before each read so values written by the background job in its own process are
        // seen.
        _preferences->reload();
        const auto text = _preferences->textValue(statusKey);
        // An empty stored text counts as no status.
        if (text && !text->isEmpty())
            if (auto status = BackgroundSyncStatus::tryFromJson(parseJson(text->toUtf8())))
                co_return *status;
    } catch (...) {
        // An unreadable status is no status: the default one.
    }
    co_return BackgroundSyncStatus{};
}

QCoro::Task<BackgroundSyncStatus> BackgroundSyncStatusStore::update(
    std::function<BackgroundSyncStatus(const BackgroundSyncStatus &)> transform)
{
    // When nothing readable is stored, the transform receives the default status, so the update
    // overwrites the unreadable value.
    const BackgroundSyncStatus status = transform(co_await load());
    _preferences->setText(statusKey, QString::fromUtf8(dumpJson(status.toJson())));
    co_return status;
}

} // namespace tolvane
