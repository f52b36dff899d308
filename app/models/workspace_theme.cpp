/*
 * Builds the built-in themes from the token table, finds one by its label and paints its gradient.
 */
#include "app/models/workspace_theme.h"

#include "app/models/tarsel_theme_token.h"

namespace tolvane {

const std::vector<WorkspaceTheme> &WorkspaceTheme::all()
{
    // The static is filled once, on the first call, in table order.
    static const std::vector<WorkspaceTheme> themes = [] {
        std::vector<WorkspaceTheme> list;
        for (const auto &t : tarselThemeTokens)
            list.push_back({QString::fromUtf8(t.label), QString::fromUtf8(t.emoji),
                            QColor::fromRgba(t.gradientStart), QColor::fromRgba(t.gradientMid),
                            QColor::fromRgba(t.gradientEnd), QColor::fromRgba(t.accent),
                            QColor::fromRgba(t.ink), t.dark});
        return list;
    }();
    return themes;
}

const WorkspaceTheme &WorkspaceTheme::byKey(const QString &key)
{
    // Both sides are lower-cased, so "MIDNIGHT" finds Midnight; an unknown key gives the first
    // theme.
    const QString wanted = key.toLower();
    for (const auto &theme : all())
        if (theme.label.toLower() == wanted)
            return theme;
    return all().front();
}

QLinearGradient WorkspaceTheme::gradient(const QRectF &box) const
{
    // Maps (x, y) in -1..1 onto the box. For a 200 by 100 box at the origin, the line runs from
    // (66, 3) to (134, 97).
    const auto at = [&box](qreal x, qreal y) {
        return QPointF(box.center().x() + x * box.width() / 2,
                       box.center().y() + y * box.height() / 2);
    };
    QLinearGradient g(at(-0.34, -0.94), at(0.34, 0.94));
    g.setColorAt(0.0, gradientStart);
    g.setColorAt(0.55, gradientMid);
    g.setColorAt(1.0, gradientEnd);
    return g;
}

} // namespace tolvane
