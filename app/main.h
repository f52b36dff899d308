#pragma once

#include <QStringList>

namespace tolvane {

// Entry point of the application library. Needs a QApplication; runs the event loop and returns
// the program's exit code.
int appMain(const QStringList &arguments);

} // namespace tolvane
