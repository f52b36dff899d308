// The host program: creates the application object and hands every launch argument but the
// program path to the application library, which owns everything else.
#include "app/main.h"

#include <QApplication>

#include <cstring>

namespace {

// The background check runs from a scheduler, often with no display at all: it shows no window,
// so it must not fail for want of one.
void allowHeadlessBackgroundTask(int argc, char **argv)
{
    bool background = false;
    for (int i = 1; i < argc; ++i)
        background = background || std::strcmp(argv[i], "--background-task") == 0 ||
                     std::strncmp(argv[i], "--background-task=", 18) == 0;
    if (background && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char **argv)
{
    allowHeadlessBackgroundTask(argc, argv);
    QApplication application(argc, argv);
    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return tolvane::appMain(arguments);
}
