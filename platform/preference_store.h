#pragma once

#include "base/errors.h"
#include "base/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace tolvane {

// The preference file could not be read or written (not: it holds something unexpected).
class PreferenceStoreError : public Error
{
public:
    using Error::Error;
};

using PreferenceValue = std::variant<bool, std::int64_t, double, QString, QStringList>;

// The key-value preference store of one installation: one JSON object in
// "<support>/preferences.json", typed values under text keys.
//
// Reads are synchronous and come from this object's in-memory copy, loaded on first use;
// `reload()` replaces the copy with the file. A write changes the copy and then persists only that
// key: it re-reads the file, replaces or removes the one key and atomically replaces the file, so
// that two processes writing different keys never revert each other's values. A file that is not
// a JSON object is moved aside (kept under a time-stamped name) before the first write replaces
// it. Every failure to read or write the file throws PreferenceStoreError.
//
// Not thread-safe: each instance belongs to one thread (the UI thread or the background job).
class PreferenceStore
{
public:
    explicit PreferenceStore(QString filePath);
    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    // "<directory>/preferences.json".
    static QString filePathIn(const QString &supportDirectory);
    // The process's store of the installation in `supportDirectory` (one per directory), and the
    // one in the application-support directory.
    static std::shared_ptr<PreferenceStore> forDirectory(const QString &supportDirectory);
    static std::shared_ptr<PreferenceStore> shared();

    const QString &filePath() const { return _filePath; }

    bool contains(const QString &key);
    // The stored JSON value whatever its type (for tolerant readers of older shapes).
    std::optional<Json> rawValue(const QString &key);
    // Typed reads: none when the key is absent or holds another type. An integer also reads as a
    // real; a real never reads as an integer.
    std::optional<PreferenceValue> value(const QString &key);
    std::optional<bool> boolValue(const QString &key);
    std::optional<std::int64_t> intValue(const QString &key);
    std::optional<double> realValue(const QString &key);
    std::optional<QString> textValue(const QString &key);
    std::optional<QStringList> textListValue(const QString &key);

    void setValue(const QString &key, const PreferenceValue &value);
    void setBool(const QString &key, bool value) { setValue(key, value); }
    void setInt(const QString &key, std::int64_t value) { setValue(key, value); }
    void setReal(const QString &key, double value) { setValue(key, value); }
    void setText(const QString &key, const QString &value) { setValue(key, value); }
    void setTextList(const QString &key, const QStringList &value) { setValue(key, value); }
    // Writes any JSON value (tests use it to store the shapes of earlier versions).
    void setRawValue(const QString &key, const Json &value);
    void remove(const QString &key);

    void reload();

private:
    const Json &document();
    // Reads the file: none when missing; throws PreferenceStoreError when unreadable; sets
    // `unparsable` when its content is not a JSON object.
    std::optional<Json> readFile(bool &unparsable) const;
    void persist(const QString &key, const Json *value);

    QString _filePath;
    Json _copy;
    bool _loaded = false;
};

} // namespace tolvane
