#pragma once

#include <QUrl>

namespace tolvane {

// Opens a URL in the system browser. Returns false when the desktop reports that it could not.
class UrlLauncher
{
public:
    virtual ~UrlLauncher() = default;
    virtual bool open(const QUrl &url) = 0;
};

// QDesktopServices::openUrl; needs a QGuiApplication.
class DesktopUrlLauncher final : public UrlLauncher
{
public:
    bool open(const QUrl &url) override;
};

} // namespace tolvane
