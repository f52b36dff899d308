// The host program: creates the application object and hands every launch argument but the
// program path to the application library, which owns everything else.
#include "app/main.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return tolvane::appMain(arguments);
}
