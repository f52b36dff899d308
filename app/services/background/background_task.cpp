/*
 * Connects the background task entry points to the mail check. A process started with a task name
 * registers the mail handler on the process-wide executor, blocks until the handler's task ends,
 * and turns its outcome into an exit code. The executor holds one handler, which receives the task
 * name and the input map. handleBackgroundTask runs a BackgroundMailSync only for the mail sync
 * task name and reports success for any other name.
 */
#include "app/services/background/background_task.h"

#include "base/log.h"

#include <QCoro/QCoroTask>

namespace tolvane {

BackgroundTaskExecutor &BackgroundTaskExecutor::instance()
{
    // A function-local static: created on first use, and one per process.
    static BackgroundTaskExecutor executor;
    return executor;
}

QCoro::Task<bool> BackgroundTaskExecutor::execute(QString taskName, QVariantMap inputData)
{
    // Having no registered handler counts as failure, not success.
    if (!_handler)
        co_return false;
    // A copy: the handler may be replaced while it runs.
    const BackgroundTaskHandler handler = _handler;
    co_return co_await handler(std::move(taskName), std::move(inputData));
}

QCoro::Task<bool> handleBackgroundTask(QString taskName, QVariantMap,
                                       BackgroundMailSyncFactory makeSync)
{
    // Unknown task names succeed without doing anything.
    if (taskName != backgroundMailSyncTaskName)
        co_return true;
    try {
        std::unique_ptr<BackgroundMailSync> sync =
            makeSync ? makeSync() : std::make_unique<BackgroundMailSync>();
        const BackgroundMailSyncResult result = co_await sync->run();
        // Any failed account makes the task report failure, even when other accounts succeeded.
        co_return result.failedAccounts == 0;
    } catch (...) {
        logLine(QStringLiteral("zerra: background sync failed: ") +
                describeException(std::current_exception()));
        co_return false;
    }
}

void backgroundMailDispatcher()
{
    BackgroundTaskExecutor::instance().registerHandler([](QString taskName, QVariantMap inputData) {
        return handleBackgroundTask(std::move(taskName), std::move(inputData));
    });
}

// Accepts both "--background-task=name" and "--background-task name", and the first occurrence
// wins; a trailing option with no value gives an empty name, and no option gives nullopt.
std::optional<QString> backgroundTaskFromArguments(const QStringList &arguments)
{
    const QString option = QStringLiteral("--background-task");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument.startsWith(option + u'='))
            return argument.mid(option.size() + 1);
        if (argument == option)
            return i + 1 < arguments.size() ? arguments[i + 1] : QString();
    }
    return std::nullopt;
}

namespace {
// Never fails: QCoro::waitFor would not return from a task that throws.
QCoro::Task<bool> executeCaught(QString taskName)
{
    try {
        co_return co_await BackgroundTaskExecutor::instance().execute(std::move(taskName));
    } catch (...) {
        logLine(QStringLiteral("zerra: background sync failed: ") +
                describeException(std::current_exception()));
        co_return false;
    }
}
} // namespace

int runHeadlessBackgroundTask(const QString &taskName)
{
    backgroundMailDispatcher();
    // waitFor runs an event loop until the task ends; the exit code is 0 on success and 1
    // otherwise.
    const bool succeeded = QCoro::waitFor(executeCaught(taskName));
    return succeeded ? 0 : 1;
}

} // namespace tolvane
