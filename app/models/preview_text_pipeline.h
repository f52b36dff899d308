#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// The text steps behind the message previews, on plain texts (preview_text.h applies them to
// messages). Exposed for the tests and for callers that already hold the decoded parts.
namespace tolvane::preview {

// Markers that stand for a line break and a paragraph end inside the HTML reduction only.
inline constexpr QChar lineBreakMarker = QChar(0xE000);
inline constexpr QChar paragraphMarker = QChar(0xE001);

// Whether the text reads as HTML: a comment, a doctype or one of the common tags.
bool looksLikeHtml(QStringView text);

// The readable text of an HTML text: quotes, hidden elements, styles and scripts removed, line
// breaks for <br>, list items and block ends, a blank line between paragraphs. Not trimmed.
QString htmlPreviewText(const QString &html);

// Cuts quoted history, forwarded blocks, attribution lines and the signature, and collapses
// runs of blank lines; trimmed.
QString trimConversationText(QStringView text);
bool startsWroteAttribution(const QStringList &lines, qsizetype i);
bool startsQuotedHeaderCluster(const QStringList &lines, qsizetype start);

// Inline Markdown links and images replaced by their labels.
QString markdownLinkLabels(QStringView text);

// The same as the message functions of preview_text.h, on a message's decoded parts.
QString bubbleTextOf(const std::optional<QString> &plain, const std::optional<QString> &html);
QString htmlBubbleSnippetOf(const std::optional<QString> &plain,
                            const std::optional<QString> &html);
bool isRichHtmlOf(const std::optional<QString> &plain, const std::optional<QString> &html);

} // namespace tolvane::preview
