#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>
#include <QString>

#include <vector>

namespace tolvane {

// One built-in colour theme; its label is its identity (stored in Workspace::themeKey).
struct WorkspaceTheme
{
    QString label;
    QString emoji;
    QColor gradientStart;
    QColor gradientMid;
    QColor gradientEnd;
    QColor accent;
    QColor ink; // text drawn on the theme's gradient
    bool dark = false;

    // The ten themes, Aurora first, built once from the design-token table.
    static const std::vector<WorkspaceTheme> &all();
    // The first theme whose label matches regardless of case; the first theme when none does.
    static const WorkspaceTheme &byKey(const QString &key);

    // The window gradient over `box`: start, mid and end at 0, 0.55 and 1, running from the
    // alignment point (-0.34, -0.94) to (0.34, 0.94) of the box.
    QLinearGradient gradient(const QRectF &box) const;

    bool operator==(const WorkspaceTheme &other) const { return label == other.label; }
};

} // namespace tolvane
