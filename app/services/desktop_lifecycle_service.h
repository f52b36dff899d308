#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

namespace tolvane {

// The window and tray service of the main window; one per process.
class DesktopLifecycleService
{
public:
    static DesktopLifecycleService &instance();

    // The window this service acts on; nullptr detaches it.
    void attach(QWidget *mainWindow);
    QWidget *mainWindow() const { return _window.data(); }

    // Restores the main window when minimised, shows it when hidden, then gives it the keyboard
    // focus. Catches nothing: without a main window it fails with a tolvane::Error.
    QCoro::Task<void> showMainWindow();

private:
    QPointer<QWidget> _window;
};

} // namespace tolvane
