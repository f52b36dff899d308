/*
 * Hands URLs to the desktop's default handler through QDesktopServices and returns its success
 * flag.
 */
#include "app/services/auth/url_launcher.h"

#include <QDesktopServices>

namespace tolvane {

bool DesktopUrlLauncher::open(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace tolvane
