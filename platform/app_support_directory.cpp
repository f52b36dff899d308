/*
 * Chooses the directory where the client keeps its files and builds paths inside it.
 */
#include "platform/app_support_directory.h"

#include <QStandardPaths>

namespace tolvane {

QString applicationSupportDirectory()
{
    const QString overridden = qEnvironmentVariable("TOLVANE_DATA_DIR");
    if (!overridden.isEmpty())
        return overridden;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString joinPath(const QString &directory, const QString &name)
{
    // A trailing slash on the directory is not doubled.
    if (directory.endsWith(QLatin1Char('/')))
        return directory + name;
    return directory + QLatin1Char('/') + name;
}

} // namespace tolvane
