/*
 * Builds the preview texts of a message. It decodes the plain and HTML bodies, turning any
 * decoding exception into none, and chooses between them. HTML is reduced through htmlPreviewText
 * and the result passes through trimConversationText. That text is then shaped into bubble text, a
 * one-line snippet or a multi-line HTML summary. The file also decides whether a message is better
 * shown rendered, and maps HtmlBubbleMode to and from its stored name. Each message-level function
 * decodes both bodies again on every call.
 */
#include "app/models/preview_text.h"

#include "app/models/preview_text_pipeline.h"
#include "app/models/preview_text_scan.h"
#include "base/text.h"

#include <algorithm>

namespace tolvane {

using scan::isBlank;

namespace {

bool usable(const std::optional<QString> &text)
{
    // A plain body of only white space counts as unusable, so the HTML body is preferred over it.
    return text && !isBlank(*text);
}

// "<((?:https?://|www\.)[^>]+)>", case ignored, replaced by the address without the brackets.
QString unbracketWebAddresses(QStringView text)
{
    QString out;
    out.reserve(text.size());
    // nextGt caches the next ">": -2 means not searched yet and -1 means none remains. The text is
    // therefore searched forward only, and many "<http" without a ">" stay linear.
    qsizetype nextGt = -2;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == u'<') {
            const qsizetype prefix = scan::webPrefixAt(text, i + 1, true);
            if (prefix > 0 && nextGt != -1 && nextGt <= i)
                nextGt = text.indexOf(u'>', i + 1);
            // The ">" must lie beyond at least one character after the prefix, so a bracket
            // holding only the prefix is copied unchanged.
            if (prefix > 0 && nextGt > i + prefix + 1) {
                out += text.mid(i + 1, nextGt - i - 1);
                i = nextGt + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Runs of white space other than LF become one blank, blanks around each LF go, and more than
// two LF in a row become two.
QString tidyParagraphs(QStringView text)
{
    QString spaced;
    spaced.reserve(text.size());
    bool inRun = false;
    for (QChar c : text) {
        // LF is left out so the line structure survives this pass; every other white-space run
        // becomes one blank.
        if (c != u'\n' && scan::isSpace(c)) {
            if (!inRun)
                spaced += u' ';
            inRun = true;
        } else {
            spaced += c;
            inRun = false;
        }
    }
    QString out;
    out.reserve(spaced.size());
    qsizetype i = 0;
    while (i < spaced.size()) {
        if (spaced[i] != u' ' && spaced[i] != u'\n') {
            out += spaced[i++];
            continue;
        }
        // A stretch of blanks and line feeds: keep its line feeds (at most two), or one blank.
        qsizetype feeds = 0;
        qsizetype j = i;
        while (j < spaced.size() && (spaced[j] == u' ' || spaced[j] == u'\n')) {
            if (spaced[j] == u'\n')
                ++feeds;
            ++j;
        }
        // Example: "a \n \n\n b" has three feeds and becomes "a\n\nb", while "a \n b" becomes
        // "a\nb".
        if (feeds == 0)
            out += spaced.mid(i, j - i);
        else
            out += QString(std::min<qsizetype>(feeds, 2), u'\n');
        i = j;
    }
    return scan::trimmed(out);
}

qsizetype countBracketedWebAddresses(QStringView text)
{
    qsizetype count = 0;
    for (qsizetype i = text.indexOf(u"<http"); i >= 0; i = text.indexOf(u"<http", i + 1)) {
        // The scheme is checked after the cheap "<http" search, so "<httpx" is not counted.
        if (text.mid(i + 1).startsWith(u"http://") || text.mid(i + 1).startsWith(u"https://"))
            ++count;
    }
    return count;
}

} // namespace

namespace preview {

QString bubbleTextOf(const std::optional<QString> &plain, const std::optional<QString> &html)
{
    std::optional<QString> text;
    // A plain body that itself looks like HTML is reduced like HTML.
    if (usable(plain))
        text = looksLikeHtml(*plain) ? htmlPreviewText(*plain) : *plain;
    else if (html)
        text = htmlPreviewText(*html);
    else
        text = plain;
    if (!text)
        return {};
    return trimConversationText(unbracketWebAddresses(*text));
}

QString htmlBubbleSnippetOf(const std::optional<QString> &plain, const std::optional<QString> &html)
{
    // Usable HTML wins even when a plain body exists; otherwise the snippet starts from the bubble
    // text.
    QString text =
        usable(html) ? trimConversationText(htmlPreviewText(*html)) : bubbleTextOf(plain, html);
    text = scan::blankBareWebAddresses(scan::blankBracketedAddresses(text, false));
    return cutWithEllipsis(tidyParagraphs(text), 1800);
}

bool isRichHtmlOf(const std::optional<QString> &plain, const std::optional<QString> &html)
{
    if (!html)
        return false;
    // A table anywhere makes the message rich, whatever the plain body holds.
    if (html->contains(u"<table", Qt::CaseInsensitive))
        return true;
    if (usable(plain) && countBracketedWebAddresses(*plain) < 3)
        return false;
    return true;
}

} // namespace preview

QString HtmlBubbleModeX::name(HtmlBubbleMode mode)
{
    switch (mode) {
    case HtmlBubbleMode::htmlPreview:
        return QStringLiteral("htmlPreview");
    case HtmlBubbleMode::textSnippet:
        break;
    }
    return QStringLiteral("textSnippet");
}

HtmlBubbleMode HtmlBubbleModeX::fromStorage(const std::optional<QString> &text)
{
    if (text && *text == u"htmlPreview")
        return HtmlBubbleMode::htmlPreview;
    return HtmlBubbleMode::textSnippet;
}

double clampHtmlBubblePreviewHeight(double height)
{
    if (!(height >= minHtmlBubblePreviewHeight)) // also a NaN
        return minHtmlBubblePreviewHeight;
    // Example: 20 gives 96, 500 gives 240, and 150 stays 150.
    return std::min(height, maxHtmlBubblePreviewHeight);
}

std::optional<QString> decodePlainTextSafely(const mail::Message &message)
{
    // Every exception type is caught, so a malformed part yields none instead of reaching the UI.
    try {
        return message.plainText();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> decodeHtmlTextSafely(const mail::Message &message)
{
    try {
        return message.htmlText();
    } catch (...) {
        return std::nullopt;
    }
}

QString bubbleText(const mail::Message &message)
{
    return preview::bubbleTextOf(decodePlainTextSafely(message), decodeHtmlTextSafely(message));
}

QString snippet(const mail::Message &message, qsizetype max)
{
    return scan::oneLine(bubbleText(message), max);
}

QString htmlBubbleSnippet(const mail::Message &message)
{
    return preview::htmlBubbleSnippetOf(decodePlainTextSafely(message),
                                        decodeHtmlTextSafely(message));
}

bool isRichHtml(const mail::Message &message)
{
    return preview::isRichHtmlOf(decodePlainTextSafely(message), decodeHtmlTextSafely(message));
}

} // namespace tolvane
