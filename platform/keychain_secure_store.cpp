/*
 * Runs QtKeychain read, write and delete jobs as coroutines for one service name. Each method
 * builds a job with makeJob, waits for it with finish, and turns the job's error into a
 * SecureStoreError that names the key.
 */
#include "platform/keychain_secure_store.h"

#include "base/later_deleter.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tolvane {

namespace {

// Jobs are deleted later rather than at once (LaterDeleter): QtKeychain may still touch a job
// right after it emitted `finished`.

template <typename J>
std::unique_ptr<J, LaterDeleter> makeJob(const QString &service, const QString &key)
{
    std::unique_ptr<J, LaterDeleter> job(new J(service));
    // The unique_ptr owns the job, so QtKeychain must not delete it itself. With the insecure
    // fallback off, no plain-text storage is used.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<void> finish(QKeychain::Job *job)
{
    // Starts the job, then suspends until it emits finished; the caller reads the outcome from the
    // job afterwards.
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

[[noreturn]] void fail(const QString &what, const QString &key, QKeychain::Job *job)
{
    throw SecureStoreError(what + QStringLiteral(" \"") + key + QStringLiteral("\": ") +
                           job->errorString());
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QByteArray>> KeychainSecureStore::readEntry(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
    co_await finish(job.get());
    // A missing entry gives an empty result, not an error.
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        fail(QStringLiteral("cannot read"), key, job.get());
    co_return job->binaryData();
}

QCoro::Task<void> KeychainSecureStore::writeEntry(QString key, QByteArray value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
    job->setBinaryData(value);
    co_await finish(job.get());
    if (job->error() != QKeychain::NoError)
        fail(QStringLiteral("cannot write"), key, job.get());
}

QCoro::Task<void> KeychainSecureStore::removeEntry(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
    co_await finish(job.get());
    // Removing an entry that is not there counts as done.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        fail(QStringLiteral("cannot remove"), key, job.get());
}

} // namespace tolvane
