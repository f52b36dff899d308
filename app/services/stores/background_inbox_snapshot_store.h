#pragma once

#include "app/services/stores/background_inbox_snapshot.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tolvane {

// The snapshot files in "<support>/background_inbox": one a mailbox of an account, named by the
// SHA-256 of the account id, NUL and the mailbox path. A save merges with the stored snapshot and
// replaces the file atomically, so a window reading at the same time sees the old or the new one.
class BackgroundInboxSnapshotStore
{
public:
    using DirectoryProvider = std::function<QString()>;

    BackgroundInboxSnapshotStore();
    explicit BackgroundInboxSnapshotStore(DirectoryProvider directory);

    static QString _defaultDirectory();
    static QString fileNameFor(const QString &accountId, const QString &mailboxPath);

    QCoro::Task<std::optional<BackgroundInboxSnapshot>> load(QString accountId,
                                                             QString mailboxPath);
    // Fails (after logging) when the stored file cannot be read or the new one cannot be written.
    QCoro::Task<void> save(BackgroundInboxSnapshot snapshot);
    // Every readable snapshot of the given accounts, newest fetchedAt first.
    QCoro::Task<std::vector<BackgroundInboxSnapshot>> loadAll(QSet<QString> accountIds);
    // Deletes the account's snapshot files, also those that no longer decode; never fails.
    QCoro::Task<void> removeAccount(QString accountId);

private:
    DirectoryProvider _directory;
};

} // namespace tolvane
