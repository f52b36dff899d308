#pragma once

#include <QString>

namespace tolvane {

// The per-user data directory of this installation (QStandardPaths::AppDataLocation), or the
// directory named by the environment variable TOLVANE_DATA_DIR when it is set and not empty, so
// that tests and side-by-side installations keep their files apart. Not created here.
QString applicationSupportDirectory();

// Joins with "/" as every stored path of the client is built.
QString joinPath(const QString &directory, const QString &name);

} // namespace tolvane
