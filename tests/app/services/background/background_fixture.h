/*
 * Builds the stores of one background mail check inside a temporary directory and passes them to
 * BackgroundMailSync through dependencies() or run(). Members are initialised in declaration
 * order, so directory exists before preferences, the account store and the snapshot path use its
 * path. The account store and the status store share the one preference store. Every notification
 * service made by dependencies() writes into the one shared record, which notifiedUids() reads
 * back across runs.
 */
#pragma once

// The stores of one background check in a private directory, with notifications going to a
// recording backend instead of the desktop.
#include "app/services/background/background_mail_sync.h"
#include "app/services/notifications/mail_notification_target.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/stores/account_store.h"
#include "app/services/stores/background_inbox_snapshot_store.h"
#include "app/services/stores/background_sync_status.h"
#include "platform/app_support_directory.h"
#include "platform/notifications/recording_notification_backend.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <memory>

namespace tolvane::testing {

struct BackgroundFixture
{
    QTemporaryDir directory;
    // Relies on directory being declared first, because members are initialised in declaration
    // order.
    std::shared_ptr<PreferenceStore> preferences = PreferenceStore::forDirectory(directory.path());
    std::shared_ptr<MemorySecureStore> secureStore = std::make_shared<MemorySecureStore>();
    std::shared_ptr<AccountStore> accountStore = std::make_shared<AccountStore>(
        AccountStoreEnvironment{directory.path(), preferences, secureStore});
    // Shared by every recording backend made below, so notifications from successive runs add up
    // here.
    std::shared_ptr<RecordingNotificationBackend::Record> record =
        std::make_shared<RecordingNotificationBackend::Record>();
    std::shared_ptr<BackgroundInboxSnapshotStore> snapshots =
        std::make_shared<BackgroundInboxSnapshotStore>([path = directory.path()] {
            return joinPath(path, QStringLiteral("background_inbox"));
        });
    std::shared_ptr<BackgroundSyncStatusStore> status =
        std::make_shared<BackgroundSyncStatusStore>(preferences);

    // A fresh notification service for every run, as the job makes one per run.
    BackgroundMailSyncDependencies dependencies(BackgroundSessionFactory createSession) const
    {
        BackgroundMailSyncDependencies deps;
        deps.accountStore = accountStore;
        deps.notifications = std::make_shared<NotificationService>(
            std::make_unique<RecordingNotificationBackend>(record));
        deps.snapshots = snapshots;
        deps.status = status;
        deps.createSession = std::move(createSession);
        return deps;
    }

    BackgroundMailSyncResult run(BackgroundSessionFactory createSession) const
    {
        BackgroundMailSync sync(dependencies(std::move(createSession)));
        // The sync object lives only for this call, so each run starts with a new notification
        // service.
        return runTask(sync.run());
    }

    // The UIDs of the notifications posted so far, in order.
    QList<qint64> notifiedUids() const
    {
        QList<qint64> uids;
        for (const auto &shown : record->shown) {
            const auto target = MailNotificationTarget::decode(shown.payload);
            // A payload that does not decode, or a target without a UID, is listed as -1, so the
            // list keeps one entry for each shown notification.
            uids.append(target && target->uid ? *target->uid : -1);
        }
        return uids;
    }
};

} // namespace tolvane::testing
