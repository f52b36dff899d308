#pragma once

#include "app/models/account_config.h"
#include "app/models/conversation_grouping.h"
#include "app/models/gmail_client_credentials.h"
#include "app/models/preview_text.h"
#include "app/models/workspace.h"
#include "app/services/stores/pending_inbox_read_intent.h"
#include "base/errors.h"
#include "base/time.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane {

class PreferenceStore;
class SecureStore;

// The account store is in a state where it must not do what was asked (a stored account list
// it could not read would be overwritten). The message is one finished sentence.
class AccountStoreStateError : public UserFacingError
{
public:
    using UserFacingError::UserFacingError;
};

// Where an AccountStore keeps things. `standard()` is the installation's: the application-support
// directory, its preference store and the system keychain.
struct AccountStoreEnvironment
{
    QString supportDirectory;
    std::shared_ptr<PreferenceStore> preferences;
    std::shared_ptr<SecureStore> secureStore;

    static AccountStoreEnvironment standard();
};

// The single service through which the client reaches its small persistent state: the account
// list (in the secure store), every preference, the pending mailbox-read journal, and the folder
// cache and portrait files of the application-support directory.
//
// It keeps no copy of what it stores: every read goes to the underlying store and every write is
// handed to it before the operation completes. All operations run on the owner's thread and
// complete asynchronously; preference failures reach the caller as PreferenceStoreError.
class AccountStore
{
public:
    AccountStore();
    explicit AccountStore(AccountStoreEnvironment environment);
    ~AccountStore();
    AccountStore(const AccountStore &) = delete;
    AccountStore &operator=(const AccountStore &) = delete;

    // --- accounts ----------------------------------------------------------------------------
    // The stored accounts in the user's order; never fails. When the secure store cannot be
    // read, the list is empty and accountsUnreadable() is true until a later load succeeds; a
    // record that does not decode is skipped (and logged) but kept for the next save.
    QCoro::Task<std::vector<AccountConfig>> load();
    bool accountsUnreadable() const { return _accountsUnreadable; }
    // Writes every account but the demo account. Fails with AccountStoreStateError when the
    // write fails, and without writing when the last load could not read the stored list.
    QCoro::Task<void> save(std::vector<AccountConfig> accounts);
    QCoro::Task<void> saveAccountOrder(std::vector<AccountConfig> accounts);

    // --- preferences -------------------------------------------------------------------------
    QCoro::Task<std::vector<Workspace>> workspaces();
    QCoro::Task<void> saveWorkspaces(std::vector<Workspace> workspaces);
    QCoro::Task<int> currentWorkspace();
    QCoro::Task<void> setCurrentWorkspace(int index);
    QCoro::Task<QString> allWorkspacesTheme();
    QCoro::Task<void> setAllWorkspacesTheme(QString themeKey);
    QCoro::Task<bool> personalMembershipApplied();
    QCoro::Task<void> setPersonalMembershipApplied();
    QCoro::Task<bool> sidebarHidden();
    QCoro::Task<void> setSidebarHidden(bool hidden);
    QCoro::Task<bool> sidebarRight();
    QCoro::Task<void> setSidebarRight(bool right);
    QCoro::Task<double> sidebarRowHeight();
    QCoro::Task<void> setSidebarRowHeight(double height);
    QCoro::Task<double> htmlBubblePreviewHeight();
    QCoro::Task<void> setHtmlBubblePreviewHeight(double height);
    QCoro::Task<HtmlBubbleMode> htmlBubbleMode();
    QCoro::Task<void> setHtmlBubbleMode(HtmlBubbleMode mode);
    QCoro::Task<bool> focusMessagesOnHover();
    QCoro::Task<void> setFocusMessagesOnHover(bool focus);
    QCoro::Task<ConversationGrouping> conversationGrouping();
    QCoro::Task<void> setConversationGrouping(ConversationGrouping grouping);
    QCoro::Task<bool> notificationsEnabled();
    QCoro::Task<void> setNotificationsEnabled(bool enabled);
    QCoro::Task<bool> demoDismissed();
    QCoro::Task<void> setDemoDismissed(bool dismissed);
    // Minutes between polls; a stored value below 1 reads as the default.
    QCoro::Task<int> syncIntervalMinutes();
    QCoro::Task<void> setSyncIntervalMinutes(int minutes);
    QCoro::Task<qint64> lastNotifiedUid(QString accountId);
    QCoro::Task<void> setLastNotifiedUid(QString accountId, qint64 uid);
    // Never an empty clientId: the build's default pair when no custom client is set.
    QCoro::Task<GmailClientCredentials> gmailClient();
    QCoro::Task<void> setGmailClient(QString clientId, QString clientSecret);

    QCoro::Task<QSet<QString>> blockedSenders();
    QCoro::Task<void> setBlockedSenders(QSet<QString> addresses);
    QCoro::Task<QSet<QString>> trustedRemoteContentSenders();
    QCoro::Task<void> setTrustedRemoteContentSenders(QSet<QString> addresses);
    QCoro::Task<QStringList> recentRecipients();
    QCoro::Task<void> saveRecentRecipients(QStringList addresses);
    QCoro::Task<std::map<QString, Instant>> snoozedThreads();
    QCoro::Task<void> setSnoozedThreads(std::map<QString, Instant> wakeUps);
    QCoro::Task<std::map<QString, Instant>> conversationHistoryCoverage();
    QCoro::Task<void> saveConversationHistoryCoverage(std::map<QString, Instant> coverage);

    QCoro::Task<std::vector<PendingInboxReadIntent>> loadPendingInboxReadIntents();
    // Saves reach the preference store in call order; a failed save does not hold up later ones.
    // A stored journal this version cannot read is kept under a time-stamped key first.
    QCoro::Task<void> savePendingInboxReadIntents(std::vector<PendingInboxReadIntent> intents);

    // Re-reads the preference file, so that values written by another instance become visible.
    QCoro::Task<void> reloadPreferences();

    // --- files -------------------------------------------------------------------------------
    // Atomic replace; never fails to the caller (failures are logged).
    QCoro::Task<void> saveFolderCache(QString key, QString text);
    QCoro::Task<std::optional<QString>> loadFolderCache(QString key);
    QCoro::Task<QStringList> loadAllFolderCaches();
    // Deletes the cache files of the keys that begin with `prefix` (an account id and "|").
    QCoro::Task<void> clearCache(QString prefix);
    // "<support>/message_body_cache", not created here.
    QCoro::Task<QString> messageBodyCacheDirectory();
    // Writes a new portrait file and removes the account's earlier ones; the new file's path.
    QCoro::Task<QString> saveAccountAvatar(QString accountId, QByteArray png);
    QCoro::Task<void> removeAccountAvatar(QString accountId,
                                          std::optional<QString> exceptPath = std::nullopt);

    // --- names -------------------------------------------------------------------------------
    // Every UTF-16 unit other than A-Z, a-z, 0-9, "_" and "-" replaced by "_".
    static QString _safeAccountId(const QString &text);
    // The folder-cache file name of a pool key, and the name earlier versions used.
    static QString _cacheFileName(const QString &key);
    static QString _legacyCacheFileName(const QString &key);

    const QString &supportDirectory() const { return _environment.supportDirectory; }
    QString folderCacheDirectory() const;
    QString avatarDirectory() const;

private:
    std::vector<AccountConfig> applyAccountOrder(std::vector<AccountConfig> accounts);
    QSet<QString> readSenders(const QString &key);
    void writeSenders(const QString &key, const QSet<QString> &addresses);

    AccountStoreEnvironment _environment;
    bool _accountsUnreadable = false;
    // What the last load could not decode, kept so that a save does not destroy it: the raw
    // records, and the whole stored text when it was not a JSON array at all.
    std::vector<Json> _undecodedAccounts;
    std::optional<QByteArray> _undecodableAccountText;
};

} // namespace tolvane
