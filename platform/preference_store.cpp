/*
 * Keeps one installation's preferences as a JSON object file, read once into an in-memory copy and
 * written one key at a time. Typed getters all go through value, which maps the stored JSON onto
 * the PreferenceValue variant. Setters all go through persist, which re-reads the file under a
 * lock file, changes just that key, replaces the file atomically and only then updates the copy.
 * document loads the copy lazily and is called first on every path. readFile serves both sides and
 * reports a file that is not an object through its flag rather than by throwing.
 */
#include "platform/preference_store.h"

#include "base/log.h"
#include "platform/app_support_directory.h"
#include "platform/atomic_file.h"

#include <QFileInfo>
#include <QLockFile>

#include <map>

namespace tolvane {

namespace {

// bool, int64 and double map straight onto JSON scalars; a text list becomes an array of strings.
Json toJsonValue(const PreferenceValue &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, QString>) {
                return toJson(v);
            } else if constexpr (std::is_same_v<V, QStringList>) {
                Json list = Json::array();
                for (const QString &item : v)
                    list.push_back(toJson(item));
                return list;
            } else {
                return Json(v);
            }
        },
        value);
}

// Only an array whose every element is a string counts: ["a", 1] gives none, while [] gives an
// empty list.
std::optional<QStringList> textList(const Json &value)
{
    if (!value.is_array())
        return std::nullopt;
    QStringList list;
    for (const Json &item : value) {
        if (!item.is_string())
            return std::nullopt;
        list.append(toQString(item));
    }
    return list;
}

// Keys are stored as their UTF-8 bytes.
std::string keyOf(const QString &key)
{
    return key.toStdString();
}

} // namespace

PreferenceStore::PreferenceStore(QString filePath) : _filePath(std::move(filePath)) {}

QString PreferenceStore::filePathIn(const QString &supportDirectory)
{
    return joinPath(supportDirectory, QStringLiteral("preferences.json"));
}

std::shared_ptr<PreferenceStore> PreferenceStore::forDirectory(const QString &supportDirectory)
{
    // One store per directory string for the life of the process, keyed by the exact text, so
    // every caller naming that directory shares one in-memory copy.
    static std::map<QString, std::shared_ptr<PreferenceStore>> stores;
    auto &store = stores[supportDirectory];
    if (!store)
        store = std::make_shared<PreferenceStore>(filePathIn(supportDirectory));
    return store;
}

std::shared_ptr<PreferenceStore> PreferenceStore::shared()
{
    return forDirectory(applicationSupportDirectory());
}

std::optional<Json> PreferenceStore::readFile(bool &unparsable) const
{
    unparsable = false;
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileIfExists(_filePath);
    } catch (const FileSystemError &e) {
        throw PreferenceStoreError(e.message());
    }
    if (!bytes)
        return std::nullopt;
    try {
        // Invalid JSON and valid JSON that is not an object, such as an array or a number, both
        // end up as unparsable with no value.
        Json parsed = parseJson(*bytes);
        if (parsed.is_object())
            return parsed;
    } catch (const JsonError &) {
    }
    unparsable = true;
    return std::nullopt;
}

const Json &PreferenceStore::document()
{
    if (!_loaded) {
        bool unparsable = false;
        auto parsed = readFile(unparsable);
        // An unparsable file is only logged here and read as empty; it stays in place until a
        // write moves it aside.
        if (unparsable)
            logFailure(QStringLiteral("preference store read"),
                       _filePath + QStringLiteral(" is not a JSON object"));
        _copy = parsed ? std::move(*parsed) : Json::object();
        _loaded = true;
    }
    return _copy;
}

void PreferenceStore::reload()
{
    // If the re-read throws, _loaded stays false and the old copy is kept, so the next read tries
    // the file again.
    _loaded = false;
    document();
}

bool PreferenceStore::contains(const QString &key)
{
    return document().contains(keyOf(key));
}

std::optional<Json> PreferenceStore::rawValue(const QString &key)
{
    const Json &doc = document();
    const auto it = doc.find(keyOf(key));
    if (it == doc.end())
        return std::nullopt;
    return *it;
}

std::optional<PreferenceValue> PreferenceStore::value(const QString &key)
{
    const auto raw = rawValue(key);
    if (!raw)
        return std::nullopt;
    // Booleans are tested before numbers; null and objects fall through every branch and read as
    // none.
    if (raw->is_boolean())
        return PreferenceValue(raw->get<bool>());
    if (raw->is_number_integer()) {
        // Checked before the signed read, so an unsigned value such as 18446744073709551615 reads
        // as none instead of being read as a signed integer.
        if (raw->is_number_unsigned() && raw->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return PreferenceValue(raw->get<std::int64_t>());
    }
    if (raw->is_number_float())
        return PreferenceValue(raw->get<double>());
    if (raw->is_string())
        return PreferenceValue(toQString(*raw));
    if (auto list = textList(*raw))
        return PreferenceValue(std::move(*list));
    return std::nullopt;
}

std::optional<bool> PreferenceStore::boolValue(const QString &key)
{
    const auto v = value(key);
    if (v && std::holds_alternative<bool>(*v))
        return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<std::int64_t> PreferenceStore::intValue(const QString &key)
{
    const auto v = value(key);
    if (v && std::holds_alternative<std::int64_t>(*v))
        return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<double> PreferenceStore::realValue(const QString &key)
{
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    if (std::holds_alternative<double>(*v))
        return std::get<double>(*v);
    // An integer such as 3 reads here as 3.0.
    if (std::holds_alternative<std::int64_t>(*v))
        return double(std::get<std::int64_t>(*v));
    return std::nullopt;
}

std::optional<QString> PreferenceStore::textValue(const QString &key)
{
    const auto v = value(key);
    if (v && std::holds_alternative<QString>(*v))
        return std::get<QString>(*v);
    return std::nullopt;
}

std::optional<QStringList> PreferenceStore::textListValue(const QString &key)
{
    const auto v = value(key);
    if (v && std::holds_alternative<QStringList>(*v))
        return std::get<QStringList>(*v);
    return std::nullopt;
}

void PreferenceStore::setValue(const QString &key, const PreferenceValue &value)
{
    const Json json = toJsonValue(value);
    persist(key, &json);
}

void PreferenceStore::setRawValue(const QString &key, const Json &value)
{
    persist(key, &value);
}

void PreferenceStore::remove(const QString &key)
{
    persist(key, nullptr);
}

void PreferenceStore::persist(const QString &key, const Json *value)
{
    document(); // the copy must exist before it can serve as the base of a missing file
    // Created first so that the lock file and the atomic write have a directory to land in.
    const QString directory = QFileInfo(_filePath).absolutePath();
    try {
        makeDirectories(directory);
    } catch (const FileSystemError &e) {
        throw PreferenceStoreError(e.message());
    }

    // Another process may write at the same moment: the lock keeps its read-modify-write and
    // ours apart. A lock that cannot be had in time is not worth failing the write for.
    QLockFile lock(_filePath + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        logFailure(QStringLiteral("preference store lock"), _filePath + QStringLiteral(".lock"));

    bool unparsable = false;
    // The file is read again rather than trusting the copy, so keys another process wrote since
    // this one loaded are kept.
    auto onDisk = readFile(unparsable);
    if (unparsable) {
        try {
            // After the move onDisk is empty, so the base below comes from the copy.
            const QString aside = moveAside(_filePath);
            logLine(QStringLiteral("zerra: unreadable preferences kept as ") + aside);
        } catch (const FileSystemError &e) {
            throw PreferenceStoreError(e.message());
        }
    }
    // A missing or unreadable file is rebuilt from what this process knows.
    Json base = onDisk ? std::move(*onDisk) : _copy;
    const std::string name = keyOf(key);
    // Removing a key that is absent still rewrites the file, with that key still absent.
    if (value)
        base[name] = *value;
    else
        base.erase(name);

    try {
        writeFileAtomically(_filePath, dumpJson(base));
    } catch (const FileSystemError &e) {
        throw PreferenceStoreError(e.message());
    }
    // The copy changes only after the file write succeeded, so a throw leaves the copy as it was;
    // other keys in the copy stay as loaded until reload.
    if (value)
        _copy[name] = *value;
    else
        _copy.erase(name);
}

} // namespace tolvane
