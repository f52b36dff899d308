#include "app/main.h"

#include "app/services/desktop_lifecycle_service.h"
#include "app/ui/shell/main_window.h"

#include <QApplication>

namespace tolvane {

int appMain(const QStringList &arguments)
{
    Q_UNUSED(arguments);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationDomain(QStringLiteral("dev.varo.tolvane"));

    MainWindow window;
    DesktopLifecycleService::instance().attach(&window);
    window.show();
    const int code = QApplication::exec();
    DesktopLifecycleService::instance().attach(nullptr);
    return code;
}

} // namespace tolvane
