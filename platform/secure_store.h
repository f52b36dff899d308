#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace tolvane {

// The credential store could not be read or written. Never means "no such entry".
class SecureStoreError : public Error
{
public:
    using Error::Error;
};

// The platform's credential store: secrets under text keys, never kept in clear on disk.
//
// Values longer than chunkBytes (Windows Credential Manager's limit for one entry) are stored as
// numbered chunks plus a count entry, on every platform, so that one code path serves all:
//   "<key>"                 the value itself, when it fits;
//   "<key>#chunks"          "<generation> <count>", when it does not;
//   "<key>#<generation>.<i>" chunk i (generation "a" or "b").
// A chunked write stores the new chunks under the generation not in use and then the count entry,
// which is the moment the new value takes over; an interrupted write leaves the previous value
// readable. A missing chunk is a read failure, never an absent value.
class SecureStore
{
public:
    static constexpr qsizetype chunkBytes = 2560;

    virtual ~SecureStore() = default;

    // None when the entry does not exist; SecureStoreError when the store cannot answer.
    QCoro::Task<std::optional<QByteArray>> read(QString key);
    QCoro::Task<void> write(QString key, QByteArray value);
    // Removing an entry that does not exist succeeds.
    QCoro::Task<void> remove(QString key);

    // Text values are kept as UTF-8.
    QCoro::Task<std::optional<QString>> readText(QString key);
    QCoro::Task<void> writeText(QString key, QString value);

    // The store of this installation (the system keychain, service "Tolvane").
    static std::shared_ptr<SecureStore> shared();

protected:
    // One entry of the backend, whatever its size: the same contract as the public operations.
    virtual QCoro::Task<std::optional<QByteArray>> readEntry(QString key) = 0;
    virtual QCoro::Task<void> writeEntry(QString key, QByteArray value) = 0;
    virtual QCoro::Task<void> removeEntry(QString key) = 0;
};

// Keeps entries in memory, for tests. Failures can be switched on to play a locked or broken
// keychain; `entries()` shows the raw entries, chunks included.
class MemorySecureStore : public SecureStore
{
public:
    bool failReads = false;
    bool failWrites = false;
    // When ≥ 0: that many more entry writes succeed, then every write fails (an interrupted save).
    int writesBeforeFailure = -1;

    const std::map<QString, QByteArray> &entries() const { return _entries; }

protected:
    QCoro::Task<std::optional<QByteArray>> readEntry(QString key) override;
    QCoro::Task<void> writeEntry(QString key, QByteArray value) override;
    QCoro::Task<void> removeEntry(QString key) override;

private:
    std::map<QString, QByteArray> _entries;
};

} // namespace tolvane
