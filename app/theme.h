#pragma once

#include "app/models/workspace_theme.h"

#include <QObject>

#include <optional>

namespace tolvane {

// An observable integer: every window's root view listens and rebuilds when it changes.
class RevisionNotifier : public QObject
{
    Q_OBJECT
public:
    int value() const { return _value; }
    void increment()
    {
        ++_value;
        Q_EMIT changed(_value);
    }
Q_SIGNALS:
    void changed(int revision);

private:
    int _value = 0;
};

// The theme tokens: process-wide values every view reads its colours and shell geometry from.
// Holds no instances. Every change increments `revision()` so that each window rebuilds.
class Zq
{
public:
    static constexpr double minimumSidebarRowHeight = 30.0;
    static constexpr double maximumSidebarRowHeight = 42.0;

    // The current theme; initially the first built-in theme.
    static const WorkspaceTheme &t();
    static void setTheme(const WorkspaceTheme &theme);

    // Each argument that is given replaces the shell's value; the row height is clamped to 30..42.
    static void setShellGeometry(std::optional<bool> right = std::nullopt,
                                 std::optional<double> rowHeight = std::nullopt);
    static bool sidebarRight();
    static double sidebarRowHeight(); // 34 at start

    static RevisionNotifier &revision();

    // Back to the start values (theme, geometry); the revision keeps counting. For tests.
    static void resetForTests();
};

} // namespace tolvane
