#pragma once

#include <QString>

namespace tolvane {

inline const QString ellipsis = QStringLiteral("\u2026");

// Keeps the first `limit` UTF-16 code units and appends "…" when the text is longer. A cut that
// would fall inside a surrogate pair keeps the pair out, so no half character is left.
QString cutWithEllipsis(const QString &text, qsizetype limit);

// The first `limit` UTF-16 code units without splitting a surrogate pair (no "…").
QString leftUtf16(const QString &text, qsizetype limit);

} // namespace tolvane
