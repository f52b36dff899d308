/*
 * Keeps the theme tokens in one state object created on first use. Each setter writes that state
 * and then increments the shared revision, so every listening view rebuilds. The test reset
 * restores the start values and leaves the revision alone.
 */
#include "app/theme.h"

#include <algorithm>

namespace tolvane {

namespace {
struct ZqState
{
    WorkspaceTheme theme = WorkspaceTheme::all().front();
    bool sidebarRight = false;
    double sidebarRowHeight = 34.0;
};

ZqState &state()
{
    static ZqState s;
    return s;
}
} // namespace

const WorkspaceTheme &Zq::t()
{
    return state().theme;
}

void Zq::setTheme(const WorkspaceTheme &theme)
{
    state().theme = theme;
    revision().increment();
}

void Zq::setShellGeometry(std::optional<bool> right, std::optional<double> rowHeight)
{
    if (right)
        state().sidebarRight = *right;
    if (rowHeight)
        state().sidebarRowHeight =
            std::clamp(*rowHeight, minimumSidebarRowHeight, maximumSidebarRowHeight);
    // Runs even when neither argument is given, so an empty call still makes every window rebuild.
    revision().increment();
}

bool Zq::sidebarRight()
{
    return state().sidebarRight;
}

double Zq::sidebarRowHeight()
{
    return state().sidebarRowHeight;
}

RevisionNotifier &Zq::revision()
{
    static RevisionNotifier notifier;
    return notifier;
}

void Zq::resetForTests()
{
    state() = ZqState{};
}

} // namespace tolvane
