/*
 * Loads and saves the account list in the secure store, keeps its order in preferences, and holds
 * the Gmail client pair. load decodes the stored JSON array record by record, keeps what it could
 * not read, and orders the result by the stored id list. save writes the accounts back together
 * with those kept records, and refuses to write after a failed read. The state that load sets is
 * exactly what save checks, so a save's behaviour depends on the most recent load.
 */
#include "app/services/stores/account_store.h"

#include "app/services/auth/oauth_settings.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/app_support_directory.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

#include <QHash>

namespace tolvane {

namespace {

// accountsEntry and gmailSecretEntry name secure-store entries; the other three are preference
// keys. Renaming any of them leaves previously stored values unread.
const QString accountsEntry = QStringLiteral("zerra.accounts.v1");
const QString gmailSecretEntry = QStringLiteral("zerra.gmail.clientSecret.v1");
const QString orderKey = QStringLiteral("accounts.order.v1");
const QString gmailClientIdKey = QStringLiteral("gmail.clientId");
const QString gmailClientSecretKey = QStringLiteral("gmail.clientSecret");

// Keeps only the first occurrence of each non-demo id, so neither duplicates nor the demo account
// enter the stored order.
QStringList nonDemoIds(const std::vector<AccountConfig> &accounts)
{
    QStringList ids;
    for (const auto &account : accounts)
        if (account.kind != AccountKind::demo && !ids.contains(account.id))
            ids.append(account.id);
    return ids;
}

} // namespace

AccountStoreEnvironment AccountStoreEnvironment::standard()
{
    const QString directory = applicationSupportDirectory();
    return {directory, PreferenceStore::forDirectory(directory), SecureStore::shared()};
}

AccountStore::AccountStore() : AccountStore(AccountStoreEnvironment::standard()) {}

AccountStore::AccountStore(AccountStoreEnvironment environment)
    : _environment(std::move(environment))
{}

AccountStore::~AccountStore() = default;

QCoro::Task<std::vector<AccountConfig>> AccountStore::load()
{
    std::optional<QByteArray> stored;
    try {
        stored = co_await _environment.secureStore->read(accountsEntry);
    } catch (...) {
        logLine(QStringLiteral("zerra: secure storage read failed: ") +
                describeException(std::current_exception()));
        // This flag makes save throw instead of overwriting the entry with a list that lacks the
        // accounts that could not be read.
        _accountsUnreadable = true;
        co_return {};
    }
    // Reset only after a successful read, so undecoded state from an earlier load is not carried
    // into this one.
    _accountsUnreadable = false;
    _undecodedAccounts.clear();
    _undecodableAccountText.reset();
    // A missing or empty entry is a normal empty list, not an error, and leaves save free to
    // write.
    if (!stored || stored->isEmpty())
        co_return {};

    // Record by record: one bad account must not cost the others.
    Json list;
    // A parse error is swallowed here. The is_array check below catches it, together with valid
    // JSON that is not an array.
    try {
        list = parseJson(*stored);
    } catch (const JsonError &) {
    }
    if (!list.is_array()) {
        logLine(QStringLiteral("zerra: account list read failed: the stored list is not a JSON "
                               "array"));
        // The raw text is kept so that save can first copy it under unreadableName before
        // replacing the entry.
        _undecodableAccountText = *stored;
        co_return {};
    }
    std::vector<AccountConfig> accounts;
    for (const Json &element : list) {
        try {
            accounts.push_back(AccountConfig::fromJson(element));
        } catch (const std::exception &e) {
            logLine(QStringLiteral("zerra: account record read failed: ") +
                    QString::fromUtf8(e.what()));
            // The raw element is kept so that save writes it back unchanged.
            _undecodedAccounts.push_back(element);
        }
    }
    if (accounts.empty())
        co_return accounts;
    try {
        co_return applyAccountOrder(accounts);
    } catch (...) {
        logLine(QStringLiteral("zerra: account order read failed: ") +
                describeException(std::current_exception()));
    }
    co_return accounts;
}

// Ids in the stored order come first, in that order, and the remaining accounts follow in their
// stored order. For example, accounts a, b, c with order [c, x, a] give c, a, b; x is skipped.
// Only the first account with a given id is kept.
std::vector<AccountConfig> AccountStore::applyAccountOrder(std::vector<AccountConfig> accounts)
{
    const QStringList order =
        _environment.preferences->textListValue(orderKey).value_or(QStringList());
    QHash<QString, qsizetype> byId;
    for (qsizetype i = 0; i < qsizetype(accounts.size()); ++i)
        if (!byId.contains(accounts[std::size_t(i)].id))
            byId.insert(accounts[std::size_t(i)].id, i);

    std::vector<AccountConfig> result;
    QSet<QString> taken;
    for (const QString &id : order) {
        const auto found = byId.constFind(id);
        if (found == byId.cend() || taken.contains(id))
            continue;
        taken.insert(id);
        result.push_back(accounts[std::size_t(*found)]);
    }
    for (auto &account : accounts) {
        if (taken.contains(account.id))
            continue;
        taken.insert(account.id);
        result.push_back(std::move(account));
    }
    QStringList ids;
    for (const auto &account : result)
        if (account.kind != AccountKind::demo)
            ids.append(account.id);
    // Writes only when the list differs from the stored one, so unknown ids are pruned and new
    // accounts appended without a write on every load.
    if (ids != order)
        _environment.preferences->setTextList(orderKey, ids);
    return result;
}

QCoro::Task<void> AccountStore::save(std::vector<AccountConfig> accounts)
{
    if (_accountsUnreadable)
        throw AccountStoreStateError(
            QStringLiteral("Tolvane could not securely save account credentials: the saved "
                           "accounts could not be read, so they were not overwritten."));
    Json list = Json::array();
    for (const auto &account : accounts)
        if (account.kind != AccountKind::demo)
            list.push_back(account.toJson());
    // Undecoded records go after the decoded ones, so they survive the save even though the caller
    // never saw them.
    for (const Json &kept : _undecodedAccounts)
        list.push_back(kept);
    try {
        // The unreadable text is copied aside before the entry is replaced. If that copy throws,
        // the entry is not overwritten and the text stays held for the next save.
        if (_undecodableAccountText) {
            co_await _environment.secureStore->write(unreadableName(accountsEntry),
                                                     *_undecodableAccountText);
            // Cleared only once its copy is written, so a later save does not copy it again.
            _undecodableAccountText.reset();
        }
        co_await _environment.secureStore->write(accountsEntry, dumpJson(list));
    } catch (...) {
        const QString error = describeException(std::current_exception());
        logLine(QStringLiteral("zerra: secure storage write failed: ") + error);
        throw AccountStoreStateError(
            QStringLiteral("Tolvane could not securely save account credentials: ") + error);
    }
}

QCoro::Task<void> AccountStore::saveAccountOrder(std::vector<AccountConfig> accounts)
{
    _environment.preferences->setTextList(orderKey, nonDemoIds(accounts));
    co_return;
}

QCoro::Task<GmailClientCredentials> AccountStore::gmailClient()
{
    const QString clientId =
        _environment.preferences->textValue(gmailClientIdKey).value_or(QString());
    // An unset or empty id means the built-in default pair.
    if (clientId.isEmpty())
        co_return defaultGmailClient();
    std::optional<QString> secret;
    try {
        secret = co_await _environment.secureStore->readText(gmailSecretEntry);
    } catch (...) {
        logLine(QStringLiteral("zerra: secure storage read failed: ") +
                describeException(std::current_exception()));
    }
    // Falls back to a secret in plain preferences when the secure store has none or could not be
    // read.
    if (!secret)
        secret = _environment.preferences->textValue(gmailClientSecretKey);
    co_return GmailClientCredentials{clientId, secret.value_or(QString())};
}

QCoro::Task<void> AccountStore::setGmailClient(QString clientId, QString clientSecret)
{
    clientId = clientId.trimmed();
    clientSecret = clientSecret.trimmed();
    // The secret first: a client id must never be stored with a secret that did not make it.
    if (clientSecret.isEmpty())
        co_await _environment.secureStore->remove(gmailSecretEntry);
    else
        co_await _environment.secureStore->writeText(gmailSecretEntry, clientSecret);
    _environment.preferences->setText(gmailClientIdKey, clientId);
    // Once the secure store holds the current secret, any copy in plain preferences is dropped, so
    // the fallback above no longer applies.
    _environment.preferences->remove(gmailClientSecretKey);
}

QCoro::Task<void> AccountStore::reloadPreferences()
{
    _environment.preferences->reload();
    co_return;
}

} // namespace tolvane
