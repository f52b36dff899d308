/*
 * Names and titles the top-level window, sets its minimum size and opens it at 1180 by 760.
 */
#include "app/ui/shell/main_window.h"

namespace tolvane {

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(1180, 760);
}

} // namespace tolvane
