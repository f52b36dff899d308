/*
 * Reads and writes AccountStore's settings through the preference store, one fixed key per
 * setting. Missing, malformed or out-of-range stored values become defaults instead of errors.
 * These Task methods await nothing: each one touches the preference store directly and finishes at
 * once. Numbers are clamped or range-checked, sender sets and recipients are trimmed and
 * lowercased, and time maps are kept as JSON objects of ISO 8601 texts. The pending inbox read
 * journal is read raw, and an unreadable stored journal is copied aside before it is overwritten.
 */
#include "app/services/stores/account_store.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

// Preference keys. Changing any of these strings leaves values already stored under the old one
// unread.
const QString workspacesKey = QStringLiteral("workspaces.v1");
const QString currentWorkspaceKey = QStringLiteral("workspaces.current");
const QString allThemeKey = QStringLiteral("workspaces.allTheme");
const QString personalDefaultKey = QStringLiteral("workspaces.personalDefault.v1");
const QString sidebarHiddenKey = QStringLiteral("ui.sidebarHidden");
const QString sidebarSideKey = QStringLiteral("ui.sidebarSide");
const QString sidebarRowHeightKey = QStringLiteral("ui.sidebarRowHeight");
const QString previewHeightKey = QStringLiteral("ui.htmlBubblePreviewHeight");
const QString bubbleModeKey = QStringLiteral("ui.htmlBubbleMode");
const QString focusOnHoverKey = QStringLiteral("ui.focusMessagesOnHover");
const QString groupingKey = QStringLiteral("ui.conversationGrouping");
const QString notificationsKey = QStringLiteral("notifications.enabled.v1");
const QString demoDismissedKey = QStringLiteral("demo.dismissed");
const QString syncIntervalKey = QStringLiteral("sync.intervalMinutes");
const QString blockedKey = QStringLiteral("privacy.blockedSenders.v1");
const QString trustedKey = QStringLiteral("privacy.remoteContentSenders.v1");
const QString recipientsKey = QStringLiteral("mail.recentRecipients.v1");
const QString snoozedKey = QStringLiteral("mail.snoozedThreads.v1");
const QString coverageKey = QStringLiteral("cache.conversationCoverage.v1");
const QString journalKey = QStringLiteral("mail.pendingInboxReads.v1");

// Row heights are kept within 30–42, and 34 replaces a missing or non-finite value.
constexpr double minRowHeight = 30, maxRowHeight = 42, defaultRowHeight = 34;
// Used when the stored interval is missing or below one minute.
constexpr int defaultSyncInterval = 5;
constexpr qsizetype maxRecentRecipients = 100;
constexpr std::size_t maxCoverageEntries = 500;

// Missing, NaN or infinite values give fallback; others are clamped. For example, with (30, 42,
// 34): 50 gives 42, 20 gives 30 and NaN gives 34.
double clampedReal(std::optional<double> value, double low, double high, double fallback)
{
    if (!value || !std::isfinite(*value))
        return fallback;
    return std::clamp(*value, low, high);
}

// A per-account key with the raw account id appended: "acc1" gives "notify.acc1".
QString notifyKey(const QString &accountId)
{
    return QStringLiteral("notify.") + accountId;
}

// The JSON text of an object mapping each key to its time in UTC, in the given order.
QString timeMapText(const std::vector<std::pair<QString, Instant>> &entries)
{
    Json object = Json::object();
    for (const auto &[key, time] : entries)
        object[key.toStdString()] = toJson(toIso8601(time));
    return QString::fromUtf8(dumpJson(object));
}

// Gives none for absent, empty or unparsable text, and for valid JSON that is not an object, such
// as "[]".
std::optional<Json> parseObjectText(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    try {
        Json parsed = parseJson(text->toUtf8());
        if (parsed.is_object())
            return parsed;
    } catch (const JsonError &) {
    }
    return std::nullopt;
}

// The text form of a JSON value that is not a text (a number, a boolean...).
QString textForm(const Json &value)
{
    // Strings are unwrapped; anything else is dumped, so 5 becomes "5" and true becomes "true".
    return value.is_string() ? toQString(value) : QString::fromUtf8(dumpJson(value));
}

} // namespace

// Falls back to Workspace::defaults() when the text is missing or empty, when decoding throws any
// std::exception, or when the stored list is empty.
QCoro::Task<std::vector<Workspace>> AccountStore::workspaces()
{
    const auto text = _environment.preferences->textValue(workspacesKey);
    if (text && !text->isEmpty()) {
        try {
            auto list = Workspace::decodeList(text->toUtf8());
            if (!list.empty())
                co_return list;
        } catch (const std::exception &) {
        }
    }
    co_return Workspace::defaults();
}

QCoro::Task<void> AccountStore::saveWorkspaces(std::vector<Workspace> workspaces)
{
    _environment.preferences->setText(workspacesKey,
                                      QString::fromUtf8(Workspace::encodeList(workspaces)));
    co_return;
}

// Gives -1 when unset or when the stored integer does not fit in int. For example, 2^40 gives -1.
QCoro::Task<int> AccountStore::currentWorkspace()
{
    const auto value = _environment.preferences->intValue(currentWorkspaceKey);
    if (!value || *value < INT_MIN || *value > INT_MAX)
        co_return -1;
    co_return int(*value);
}

QCoro::Task<void> AccountStore::setCurrentWorkspace(int index)
{
    _environment.preferences->setInt(currentWorkspaceKey, index);
    co_return;
}

// "Aurora" only when no value is stored; a stored empty text is returned as is.
QCoro::Task<QString> AccountStore::allWorkspacesTheme()
{
    co_return _environment.preferences->textValue(allThemeKey).value_or(QStringLiteral("Aurora"));
}

QCoro::Task<void> AccountStore::setAllWorkspacesTheme(QString themeKey)
{
    _environment.preferences->setText(allThemeKey, themeKey);
    co_return;
}

// Set only to true by setPersonalMembershipApplied; nothing here resets it.
QCoro::Task<bool> AccountStore::personalMembershipApplied()
{
    co_return _environment.preferences->boolValue(personalDefaultKey).value_or(false);
}

QCoro::Task<void> AccountStore::setPersonalMembershipApplied()
{
    _environment.preferences->setBool(personalDefaultKey, true);
    co_return;
}

QCoro::Task<bool> AccountStore::sidebarHidden()
{
    co_return _environment.preferences->boolValue(sidebarHiddenKey).value_or(false);
}

QCoro::Task<void> AccountStore::setSidebarHidden(bool hidden)
{
    _environment.preferences->setBool(sidebarHiddenKey, hidden);
    co_return;
}

// True only for the exact stored text "right". Anything else, or no value, reads as left.
QCoro::Task<bool> AccountStore::sidebarRight()
{
    co_return _environment.preferences->textValue(sidebarSideKey) == QStringLiteral("right");
}

QCoro::Task<void> AccountStore::setSidebarRight(bool right)
{
    _environment.preferences->setText(sidebarSideKey,
                                      right ? QStringLiteral("right") : QStringLiteral("left"));
    co_return;
}

QCoro::Task<double> AccountStore::sidebarRowHeight()
{
    co_return clampedReal(_environment.preferences->realValue(sidebarRowHeightKey), minRowHeight,
                          maxRowHeight, defaultRowHeight);
}

// The setter clamps too, so the stored value is already in range. A NaN argument is stored as 34.
QCoro::Task<void> AccountStore::setSidebarRowHeight(double height)
{
    _environment.preferences->setReal(
        sidebarRowHeightKey, clampedReal(height, minRowHeight, maxRowHeight, defaultRowHeight));
    co_return;
}

// The same clamping scheme as the row height, with bounds taken from the shared preview-height
// constants.
QCoro::Task<double> AccountStore::htmlBubblePreviewHeight()
{
    co_return clampedReal(_environment.preferences->realValue(previewHeightKey),
                          minHtmlBubblePreviewHeight, maxHtmlBubblePreviewHeight,
                          defaultHtmlBubblePreviewHeight);
}

QCoro::Task<void> AccountStore::setHtmlBubblePreviewHeight(double height)
{
    _environment.preferences->setReal(
        previewHeightKey, clampedReal(height, minHtmlBubblePreviewHeight,
                                      maxHtmlBubblePreviewHeight, defaultHtmlBubblePreviewHeight));
    co_return;
}

// How absent or unknown stored text maps to a mode is left to fromStorage.
QCoro::Task<HtmlBubbleMode> AccountStore::htmlBubbleMode()
{
    co_return HtmlBubbleModeX::fromStorage(_environment.preferences->textValue(bubbleModeKey));
}

QCoro::Task<void> AccountStore::setHtmlBubbleMode(HtmlBubbleMode mode)
{
    _environment.preferences->setText(bubbleModeKey, HtmlBubbleModeX::name(mode));
    co_return;
}

// On unless explicitly stored as false.
QCoro::Task<bool> AccountStore::focusMessagesOnHover()
{
    co_return _environment.preferences->boolValue(focusOnHoverKey).value_or(true);
}

QCoro::Task<void> AccountStore::setFocusMessagesOnHover(bool focus)
{
    _environment.preferences->setBool(focusOnHoverKey, focus);
    co_return;
}

QCoro::Task<ConversationGrouping> AccountStore::conversationGrouping()
{
    co_return ConversationGroupingX::fromStorage(_environment.preferences->textValue(groupingKey));
}

QCoro::Task<void> AccountStore::setConversationGrouping(ConversationGrouping grouping)
{
    _environment.preferences->setText(groupingKey, ConversationGroupingX::name(grouping));
    co_return;
}

// On unless explicitly stored as false.
QCoro::Task<bool> AccountStore::notificationsEnabled()
{
    co_return _environment.preferences->boolValue(notificationsKey).value_or(true);
}

QCoro::Task<void> AccountStore::setNotificationsEnabled(bool enabled)
{
    _environment.preferences->setBool(notificationsKey, enabled);
    co_return;
}

QCoro::Task<bool> AccountStore::demoDismissed()
{
    co_return _environment.preferences->boolValue(demoDismissedKey).value_or(false);
}

QCoro::Task<void> AccountStore::setDemoDismissed(bool dismissed)
{
    _environment.preferences->setBool(demoDismissedKey, dismissed);
    co_return;
}

QCoro::Task<int> AccountStore::syncIntervalMinutes()
{
    // A zero or negative interval would make the poll timer spin.
    const auto value = _environment.preferences->intValue(syncIntervalKey);
    // The INT_MAX test guards the narrowing below. For example, 0 or -3 gives 5, and 2^40 also
    // gives 5.
    if (!value || *value < 1 || *value > INT_MAX)
        co_return defaultSyncInterval;
    co_return int(*value);
}

// Stored exactly as given; only the getter substitutes the default.
QCoro::Task<void> AccountStore::setSyncIntervalMinutes(int minutes)
{
    _environment.preferences->setInt(syncIntervalKey, minutes);
    co_return;
}

// Gives -1 when no uid has been recorded for the account.
QCoro::Task<qint64> AccountStore::lastNotifiedUid(QString accountId)
{
    co_return _environment.preferences->intValue(notifyKey(accountId)).value_or(-1);
}

QCoro::Task<void> AccountStore::setLastNotifiedUid(QString accountId, qint64 uid)
{
    _environment.preferences->setInt(notifyKey(accountId), uid);
    co_return;
}

QSet<QString> AccountStore::readSenders(const QString &key)
{
    QSet<QString> result;
    for (const QString &entry :
         _environment.preferences->textListValue(key).value_or(QStringList())) {
        const QString address = entry.trimmed().toLower();
        if (!address.isEmpty())
            result.insert(address);
    }
    return result;
}

// Applies the same trimming and lowercasing on write. The sort makes the stored list independent
// of QSet's iteration order.
void AccountStore::writeSenders(const QString &key, const QSet<QString> &addresses)
{
    QStringList list;
    list.reserve(addresses.size());
    for (const QString &address : addresses)
        list.append(address.trimmed().toLower());
    std::sort(list.begin(), list.end()); // UTF-16 code unit order
    _environment.preferences->setTextList(key, list);
}

QCoro::Task<QSet<QString>> AccountStore::blockedSenders()
{
    co_return readSenders(blockedKey);
}

QCoro::Task<void> AccountStore::setBlockedSenders(QSet<QString> addresses)
{
    writeSenders(blockedKey, addresses);
    co_return;
}

QCoro::Task<QSet<QString>> AccountStore::trustedRemoteContentSenders()
{
    co_return readSenders(trustedKey);
}

QCoro::Task<void> AccountStore::setTrustedRemoteContentSenders(QSet<QString> addresses)
{
    writeSenders(trustedKey, addresses);
    co_return;
}

// Keeps the stored order and returns at most 100 entries that contain '@'. Skipped entries do not
// count toward the cap, and entries are not re-normalised on read.
QCoro::Task<QStringList> AccountStore::recentRecipients()
{
    QStringList result;
    for (const QString &entry :
         _environment.preferences->textListValue(recipientsKey).value_or(QStringList())) {
        if (result.size() == maxRecentRecipients)
            break;
        if (entry.contains(QLatin1Char('@')))
            result.append(entry);
    }
    co_return result;
}

// The first occurrence wins, and the cap is counted on the retained list. For example, ["A@x",
// "a@x ", "nobody"] stores ["a@x"].
QCoro::Task<void> AccountStore::saveRecentRecipients(QStringList addresses)
{
    QStringList retained;
    for (const QString &entry : addresses) {
        if (retained.size() == maxRecentRecipients)
            break;
        const QString address = entry.trimmed().toLower();
        if (address.contains(QLatin1Char('@')) && !retained.contains(address))
            retained.append(address);
    }
    _environment.preferences->setTextList(recipientsKey, retained);
    co_return;
}

// Each value, whatever its JSON type, goes through textForm and fromIso8601. Entries that fail are
// dropped one by one, and unreadable text gives an empty map.
QCoro::Task<std::map<QString, Instant>> AccountStore::snoozedThreads()
{
    std::map<QString, Instant> result;
    const auto object = parseObjectText(_environment.preferences->textValue(snoozedKey));
    if (!object)
        co_return result;
    for (const auto &[key, value] : object->items())
        if (const auto time = fromIso8601(textForm(value)))
            result[QString::fromStdString(key)] = *time;
    co_return result;
}

QCoro::Task<void> AccountStore::setSnoozedThreads(std::map<QString, Instant> wakeUps)
{
    // The map's key order becomes the order of the object's members.
    _environment.preferences->setText(snoozedKey, timeMapText({wakeUps.begin(), wakeUps.end()}));
    co_return;
}

// Null values are skipped. Any other non-string value discards the whole map, while a string that
// is not a valid time drops only its own entry.
QCoro::Task<std::map<QString, Instant>> AccountStore::conversationHistoryCoverage()
{
    std::map<QString, Instant> result;
    const auto object = parseObjectText(_environment.preferences->textValue(coverageKey));
    if (!object)
        co_return result;
    for (const auto &[key, value] : object->items()) {
        if (value.is_null())
            continue;
        if (!value.is_string())
            co_return {};
        if (const auto time = fromIso8601(toQString(value)))
            result[QString::fromStdString(key)] = *time;
    }
    co_return result;
}

// Sorted newest first; the stable sort keeps key order among equal times. Only the 500 newest
// survive, so 600 entries lose their 100 oldest.
QCoro::Task<void> AccountStore::saveConversationHistoryCoverage(std::map<QString, Instant> coverage)
{
    std::vector<std::pair<QString, Instant>> entries(coverage.begin(), coverage.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    if (entries.size() > maxCoverageEntries)
        entries.resize(maxCoverageEntries);
    _environment.preferences->setText(coverageKey, timeMapText(entries));
    co_return;
}

QCoro::Task<std::vector<PendingInboxReadIntent>> AccountStore::loadPendingInboxReadIntents()
{
    // The raw stored value goes to readPendingInboxReadJournal, which handles its absence and its
    // format.
    co_return readPendingInboxReadJournal(_environment.preferences->rawValue(journalKey));
}

QCoro::Task<void>
AccountStore::savePendingInboxReadIntents(std::vector<PendingInboxReadIntent> intents)
{
    // The preference store writes synchronously, so saves reach it in call order.
    const auto normalised = normalisePendingInboxReadIntents(intents);
    const auto &preferences = _environment.preferences;
    const auto stored = preferences->rawValue(journalKey);
    if (pendingInboxReadJournalIsUnreadable(stored)) {
        // Written by a newer version or damaged: keep it rather than replace it unseen.
        const QString aside = unreadableName(journalKey);
        // Every call writes to the same aside key, so only the latest unreadable journal is kept.
        preferences->setRawValue(aside, *stored);
        logLine(QStringLiteral("zerra: unreadable pending-read journal kept as ") + aside);
    }
    // An empty list removes the key rather than storing an empty document.
    if (normalised.empty()) {
        preferences->remove(journalKey);
    } else {
        Json list = Json::array();
        for (const auto &intent : normalised)
            list.push_back(intent.toJson());
        Json document = Json::object();
        // The stored form is {"version":1,"intents":[…]}, holding each intent's own JSON.
        document["version"] = 1;
        document["intents"] = std::move(list);
        preferences->setText(journalKey, QString::fromUtf8(dumpJson(document)));
    }
    co_return;
}

} // namespace tolvane
