#pragma once

#include "app/services/background/background_mail_sync.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// The name the background mail check is known by to a task scheduler.
inline const QString backgroundMailSyncTaskName =
    QStringLiteral("dev.varo.tolvane.background-mail-sync");

// A task handler as a scheduler calls it: the task's name and its input data; answers whether
// the task succeeded.
using BackgroundTaskHandler = std::function<QCoro::Task<bool>(QString, QVariantMap)>;

// Where the entry point registers its handler, and where a scheduler (or the headless launch)
// finds it. One per process; nothing in the program asks any scheduler to run a task.
class BackgroundTaskExecutor
{
public:
    static BackgroundTaskExecutor &instance();

    void registerHandler(BackgroundTaskHandler handler) { _handler = std::move(handler); }
    bool hasHandler() const { return bool(_handler); }
    // Runs the registered handler; false when none is registered.
    QCoro::Task<bool> execute(QString taskName, QVariantMap inputData = {});

private:
    BackgroundTaskHandler _handler;
};

// Makes the check a run uses; tests give it their own stores and sessions.
using BackgroundMailSyncFactory = std::function<std::unique_ptr<BackgroundMailSync>()>;

// The task handler: for the check's task name runs a fresh BackgroundMailSync and answers true
// when no account failed; any other name is answered true at once, touching nothing. A run
// that fails as a whole is logged and answered false. The input data is not used.
QCoro::Task<bool> handleBackgroundTask(QString taskName, QVariantMap inputData,
                                       BackgroundMailSyncFactory makeSync = {});

// The entry point of a headless instance: registers the task handler with the executor.
void backgroundMailDispatcher();

// The launch argument "--background-task=<name>" (or "--background-task <name>"): the task's
// name, or none when the program was started normally.
std::optional<QString> backgroundTaskFromArguments(const QStringList &arguments);

// Runs one task without a window: registers the handler, executes it on the event loop and
// returns the exit code (0 for success or a foreign task, 1 for failure). Needs an application
// object but not its running loop.
int runHeadlessBackgroundTask(const QString &taskName);

} // namespace tolvane
