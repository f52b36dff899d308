#pragma once

#include "mail/mime/message.h"

#include <QString>

#include <optional>

// Short, clean texts of a message for the places that show it without rendering it: the
// conversation bubbles, the thread-list row, notifications and the envelope-only cache entries.
// Quoted history, forwarded blocks, attributions and signatures are dropped, HTML is reduced to
// its readable text, and every cut text ends with "…". All functions are pure and cheap enough
// for the UI thread; lengths count UTF-16 code units and a cut never splits a surrogate pair.
namespace tolvane {

// How an HTML message appears in a conversation.
enum class HtmlBubbleMode {
    textSnippet, // as the text of htmlBubbleSnippet
    htmlPreview, // as a rendered preview of limited height
};

struct HtmlBubbleModeX
{
    static QString name(HtmlBubbleMode mode);
    // The member whose name equals the text exactly; anything else gives textSnippet.
    static HtmlBubbleMode fromStorage(const std::optional<QString> &text);
};

inline constexpr double minHtmlBubblePreviewHeight = 96;
inline constexpr double maxHtmlBubblePreviewHeight = 240;
inline constexpr double defaultHtmlBubblePreviewHeight = 150;
double clampHtmlBubblePreviewHeight(double height);

// The decoded text of the text/plain (text/html) body part; none when there is none or
// decoding fails in any way.
std::optional<QString> decodePlainTextSafely(const mail::Message &message);
std::optional<QString> decodeHtmlTextSafely(const mail::Message &message);

// The readable body without quoted history and signature; "" when there is no usable text.
QString bubbleText(const mail::Message &message);

inline constexpr qsizetype defaultSnippetLength = 140;
inline constexpr qsizetype envelopeSnippetLength = 260; // envelope-only cache entries

// bubbleText on one line, cut to `max`.
QString snippet(const mail::Message &message, qsizetype max = defaultSnippetLength);

// One line for a desktop notification: no HTML, Markdown or links, cut to `maxLength`.
QString notificationText(const QString &text, qsizetype maxLength);
// notificationText(bubbleText(message), 90).
QString notificationSnippet(const mail::Message &message);

// A multi-line text summary of an HTML message, at most 1800 units before the "…".
QString htmlBubbleSnippet(const mail::Message &message);

// Whether the message is better shown rendered than as text.
bool isRichHtml(const mail::Message &message);

} // namespace tolvane
