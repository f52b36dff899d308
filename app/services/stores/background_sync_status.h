#pragma once

#include "base/json.h"
#include "base/time.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

class PreferenceStore;

// Replacements for BackgroundSyncStatus::copyWith; a field left empty keeps its value. The
// initialisers let callers name only the fields they change without a warning.
struct BackgroundSyncStatusChanges
{
    std::optional<Instant> lastStartedAt{};
    std::optional<Instant> lastCompletedAt{};
    std::optional<qint64> successfulAccounts{};
    std::optional<qint64> failedAccounts{};
    std::optional<qint64> cachedMessages{};
    std::optional<qint64> postedNotifications{};
    std::optional<bool> systemNotificationsAllowed{};
    std::optional<QString> lastError{};
};

// The outcome of the last background mail check.
struct BackgroundSyncStatus
{
    bool scheduled = false; // carried through every update; nothing sets it
    std::optional<Instant> lastStartedAt;
    std::optional<Instant> lastCompletedAt;
    qint64 successfulAccounts = 0;
    qint64 failedAccounts = 0;
    qint64 cachedMessages = 0;
    qint64 postedNotifications = 0;
    std::optional<bool> systemNotificationsAllowed;
    std::optional<QString> lastError;

    // With `clearError`, lastError becomes none whatever `changes` says.
    BackgroundSyncStatus copyWith(bool clearError,
                                  const BackgroundSyncStatusChanges &changes = {}) const;

    // {"version": 1, then the nine fields}, every key present.
    Json toJson() const;
    static std::optional<BackgroundSyncStatus> tryFromJson(const Json &value);

    friend bool operator==(const BackgroundSyncStatus &, const BackgroundSyncStatus &) = default;
};

// The status under the preference "background.sync.status.v1". Holds no state: the background job
// writes it in its own process, so every load re-reads the preference file first.
class BackgroundSyncStatusStore
{
public:
    BackgroundSyncStatusStore();
    explicit BackgroundSyncStatusStore(std::shared_ptr<PreferenceStore> preferences);

    // The stored status, or the default one when none can be read; never fails.
    QCoro::Task<BackgroundSyncStatus> load();
    // load, transform, store; completes with the stored status. Preference failures reach the
    // caller.
    QCoro::Task<BackgroundSyncStatus>
    update(std::function<BackgroundSyncStatus(const BackgroundSyncStatus &)> transform);

private:
    std::shared_ptr<PreferenceStore> _preferences;
};

} // namespace tolvane
