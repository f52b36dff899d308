#include "app/main.h"

#include "app/services/background/background_task.h"
#include "app/services/desktop_lifecycle_service.h"
#include "app/ui/shell/main_window.h"

#include <QApplication>

namespace tolvane {

int appMain(const QStringList &arguments)
{
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationDomain(QStringLiteral("dev.varo.tolvane"));
    // A scheduler (or a person) starts the headless instance with the task's name: no window.
    if (const auto task = backgroundTaskFromArguments(arguments))
        return runHeadlessBackgroundTask(*task);

    MainWindow window;
    DesktopLifecycleService::instance().attach(&window);
    window.show();
    const int code = QApplication::exec();
    DesktopLifecycleService::instance().attach(nullptr);
    return code;
}

} // namespace tolvane
