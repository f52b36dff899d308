/*
 * Keeps a guarded pointer to the main window and brings that window to the front on request. It
 * un-minimises the window, shows it, then raises, activates and focuses it. It throws an Error
 * when no window is attached or the window has been destroyed.
 */
#include "app/services/desktop_lifecycle_service.h"

#include "base/errors.h"

namespace tolvane {

DesktopLifecycleService &DesktopLifecycleService::instance()
{
    static DesktopLifecycleService service;
    return service;
}

void DesktopLifecycleService::attach(QWidget *mainWindow)
{
    _window = mainWindow;
}

QCoro::Task<void> DesktopLifecycleService::showMainWindow()
{
    QWidget *window = _window.data();
    if (!window)
        throw Error(QStringLiteral("The main window is not available."));
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    if (!window->isVisible())
        window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
    co_return;
}

} // namespace tolvane
