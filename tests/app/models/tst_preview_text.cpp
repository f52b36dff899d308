// Preview texts: quote and signature cutting, HTML reduction, notification texts and cuts.

#include "app/models/preview_text.h"
#include "app/models/preview_text_pipeline.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace tolvane;
using Text = std::optional<QString>;

namespace {

// Parses raw message bytes into a message object.
mail::MessagePtr parse(const QByteArray &bytes)
{
    return mail::Message::parse(bytes);
}

// Builds a raw multipart/alternative message with CRLF line ends and boundary b1: a UTF-8 plain
// part, then a UTF-8 HTML part, closed by "--b1--". This lets one message carry both bodies.
QByteArray alternative(const QByteArray &plain, const QByteArray &html)
{
    return "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           plain + "\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
           "\r\n--b1--\r\n";
}

} // namespace

class TestPreviewText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An "On … wrote:" attribution cuts the text from that point when it spans at most four lines,
    // blank lines included. Past four lines only the quoted line goes, and blank runs still
    // collapse. The word "Once" is no attribution. A forwarded header block, including folded
    // lines, is cut only when it has From, Subject and Date or Sent. A line that reads like a
    // sentence breaks the block.
    void trimsConversationText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("attribution on the third line")
            << "Hi\nthere\nOn Mon, 1 Jan 2024, Bob <b@x.org> wrote:\n> old"
            << "Hi\nthere";
        QTest::newRow("attribution over four lines")
            << "Hi\nthere\nOn Mon, 1 Jan 2024\nat 10:00,\nBob <b@x.org>\nwrote:\n> old"
            << "Hi\nthere";
        QTest::newRow("attribution over five lines is not one")
            << "Hi\nOn Mon,\n1 Jan\n2024,\nBob\nwrote:\n> old"
            << "Hi\nOn Mon,\n1 Jan\n2024,\nBob\nwrote:";
        QTest::newRow("blank lines count in the four") << "Hi\nOn Mon,\n\n\nBob wrote:\nrest"
                                                       << "Hi";
        QTest::newRow("blank lines past the four") << "Hi\nOn Mon,\n\n\n\nBob wrote:\nrest"
                                                   << "Hi\nOn Mon,\n\nBob wrote:\nrest";
        QTest::newRow("\"Once\" is no attribution") << "Once upon a time he wrote:\nend"
                                                    << "Once upon a time he wrote:\nend";
        QTest::newRow("forwarded header block with a folded line")
            << "See below\n\nFrom: Ann <a@x.org>\nTo: Bob <b@x.org>,\n  Cy <c@x.org>\n"
               "Subject: Plans\nDate: Mon, 1 Jan 2024\n\nOld body"
            << "See below";
        QTest::newRow("sent instead of date") << "Top\nFrom: A\nSent: Monday\nTo: B\nSubject: S\nx"
                                              << "Top";
        QTest::newRow("header block without subject stays")
            << "Top\nFrom: A\nTo: B\nDate: Monday\nbody"
            << "Top\nFrom: A\nTo: B\nDate: Monday\nbody";
        QTest::newRow("a sentence ends the header look")
            << "Top\nFrom: A\nThis is a sentence.\nTo: B\nSubject: S\nDate: D"
            << "Top\nFrom: A\nThis is a sentence.\nTo: B\nSubject: S\nDate: D";
        // A lone "--" or "-- " starts a signature, but "---" does not. Separators need at least
        // two dashes on each side, and their words match in any case.
        QTest::newRow("signature delimiter") << "Body\n--\nSig"
                                             << "Body";
        QTest::newRow("signature delimiter with blank") << "Body\n-- \nSig"
                                                        << "Body";
        QTest::newRow("three dashes stay") << "Body\n---\nSig"
                                           << "Body\n---\nSig";
        QTest::newRow("original message separator") << "Reply\n-----Original Message-----\nold"
                                                    << "Reply";
        QTest::newRow("forwarded separator any case")
            << "Reply\n---------- forwarded message ----------\nold"
            << "Reply";
        QTest::newRow("separator needs two dashes each side")
            << "Reply\n- Original Message --\nold"
            << "Reply\n- Original Message --\nold";
        QTest::newRow("begin forwarded message") << "FYI\n\nBegin forwarded message:\n\nx"
                                                 << "FYI";
        // A quote marker after leading blanks still cuts. A run of blank or whitespace-only lines
        // keeps its first line, so " \n\t" leaves " ". CRLF and lone CR both become LF. A text
        // that is all quotes becomes empty.
        QTest::newRow("quote marker") << "Yes.\n  > earlier"
                                      << "Yes.";
        QTest::newRow("blank runs collapse") << "a\n\n\n\nb\n \n\t\nc"
                                             << "a\n\nb\n \nc";
        QTest::newRow("line breaks normalised") << "a\r\nb\rc"
                                                << "a\nb\nc";
        QTest::newRow("only quoted") << "> all quoted\n> here"
                                     << "";
    }
    void trimsConversationText()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(preview::trimConversationText(text), expected);
    }

    // HTML-only bubble text. Paragraphs, headings and sections are parted by a blank line, divs
    // and br by one line break, and list items get a bullet. Runs of white space become one space
    // and entities are decoded, with nbsp as a plain space.
    void reducesHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected"); // bubble text of an HTML-only message
        QTest::newRow("paragraphs") << "<p>One</p><p>Two</p>"
                                    << "One\n\nTwo";
        QTest::newRow("headings and sections") << "<h1>Title</h1><section>Body</section>"
                                               << "Title\n\nBody";
        QTest::newRow("line breaks") << "a<br>b<BR/>c<br />d"
                                     << "a\nb\nc\nd";
        QTest::newRow("divs and rows") << "<div>a</div><div>b</div>"
                                       << "a\nb";
        QTest::newRow("list items") << "<ul><li>one</li><li class=x>two</li></ul>"
                                    << "\u2022 one\n\u2022 two";
        QTest::newRow("white space collapses") << "<p>a  \n\t b</p>"
                                               << "a b";
        QTest::newRow("entities") << "<p>Tom &amp; Jerry&nbsp;&lt;3</p>"
                                  << "Tom & Jerry <3";
        // Blockquotes and the quote containers of several mail services are dropped with their
        // contents. The preheader row shows that text after such a container ("After") is kept.
        QTest::newRow("blockquote") << "<div>Reply</div><blockquote>old</blockquote>"
                                    << "Reply";
        QTest::newRow("gmail quote")
            << "<div dir=ltr>Hi</div><div class=\"extra gmail_quote\">On x wrote: old</div>"
            << "Hi";
        QTest::newRow("yahoo quote") << "New<div class=yahoo_quoted>old</div>"
                                     << "New";
        QTest::newRow("zmail quote") << "New<div id=blockquote_zmail>old</div>"
                                        "<div class=zmail_extra>more</div>"
                                        "<div data-zbluepencil-ignore=true>x</div>"
                                     << "New";
        // An element is dropped with its contents when it has display:none (with or without a
        // blank), the hidden attribute, aria-hidden="true" or visibility:hidden.
        // aria-hidden="false" keeps it.
        QTest::newRow("hidden elements")
            << "<span style=\"display:none\">a</span><span style=\"color:red; display: none\">b"
               "</span><div hidden>c</div><p aria-hidden=\"true\">d</p>"
               "<i style=\"visibility:hidden\">e</i><i style=\"visibility: hidden\">f</i>shown"
            << "shown";
        QTest::newRow("hidden preheader keeps the body after it")
            << "<div style=\"display:none\">Preheader</div><div>Body</div>"
               "<p hidden>pre</p>text<div class=gmail_quote>old</div>After"
            << "Body\ntextAfter";
        QTest::newRow("aria-hidden false stays") << "<p aria-hidden=\"false\">kept</p>"
                                                 << "kept";
        // Head, style, script, noscript, template and svg contents never reach the text. A
        // conditional comment goes with everything inside it.
        QTest::newRow("style script title head")
            << "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>"
               "<noscript>n</noscript><template>t</template><svg><text>s</text></svg>Body"
               "</body></html>"
            << "Body";
        QTest::newRow("conditional comment")
            << "<!--[if mso]><table><tr><td>outlook</td></tr></table><![endif]-->Hello"
            << "Hello";
        // An unclosed style element loses everything after its opener but not the text before it.
        // A closed style block leaves a space between its neighbours, so "A" and "B" become "A B".
        QTest::newRow("unclosed style keeps what comes before")
            << "<p>Before</p><style>p{color:red}"
            << "Before";
        QTest::newRow("style block") << "A<STYLE type=text/css>.x{}</style >B"
                                     << "A B";
        // Entity-escaped comment markers are removed with the comment text once decoded. Angle
        // brackets around a web address are dropped. Conversation trimming still runs after
        // reduction, which is why the "wrote:" paragraph and what follows disappear.
        QTest::newRow("escaped comment text") << "<p>&lt;!-- note --&gt;visible</p>"
                                              << "visible";
        QTest::newRow("web address in brackets") << "<p>See &lt;https://x.org/a&gt;</p>"
                                                 << "See https://x.org/a";
        QTest::newRow("quoted history in html") << "<p>Yes</p><p>On Mon, Bob wrote:</p><p>old</p>"
                                                << "Yes";
    }
    void reducesHtml()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(preview::bubbleTextOf(std::nullopt, html), expected);
    }

    // The plain part wins unless it is blank, counting CR, LF and tabs as blanks. A plain part
    // that looks like HTML is reduced as HTML. Brackets are removed only around http, https and
    // www addresses, so the ftp address keeps its brackets.
    void choosesTheBodyPart_data()
    {
        QTest::addColumn<Text>("plain");
        QTest::addColumn<Text>("html");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain wins") << Text("plain text") << Text("<p>html</p>") << "plain text";
        QTest::newRow("blank plain uses html") << Text(" \r\n\t ") << Text("<p>html</p>") << "html";
        QTest::newRow("html in the plain part")
            << Text("<div>Hi<br>there</div>") << Text() << "Hi\nthere";
        QTest::newRow("plain that is not html") << Text("a <b> c") << Text() << "a <b> c";
        QTest::newRow("blank plain, no html") << Text("  ") << Text() << "";
        QTest::newRow("nothing") << Text() << Text() << "";
        QTest::newRow("bracketed web addresses")
            << Text("Visit <https://example.com/x> or <WWW.example.org> not <ftp://x>") << Text()
            << "Visit https://example.com/x or WWW.example.org not <ftp://x>";
    }
    void choosesTheBodyPart()
    {
        QFETCH(Text, plain);
        QFETCH(Text, html);
        QFETCH(QString, expected);
        QCOMPARE(preview::bubbleTextOf(plain, html), expected);
    }

    void previewsMessages()
    {
        // The plain part is only blanks, so every preview comes from the HTML part.
        const auto message = parse(alternative("  \r\n", "<p>Hello <b>world</b></p><p>Again</p>"));
        QCOMPARE(bubbleText(*message), QStringLiteral("Hello world\n\nAgain"));
        // snippet() and notificationSnippet() join the paragraphs into one line, while
        // htmlBubbleSnippet() keeps the blank line between them.
        QCOMPARE(snippet(*message), QStringLiteral("Hello world Again"));
        QCOMPARE(htmlBubbleSnippet(*message), QStringLiteral("Hello world\n\nAgain"));
        QCOMPARE(notificationSnippet(*message), QStringLiteral("Hello world Again"));
        // The decoders return the raw parts: the blank plain text and the HTML with its tags
        // intact.
        QCOMPARE(decodePlainTextSafely(*message)->trimmed(), QString());
        QVERIFY(decodeHtmlTextSafely(*message)->contains(u"<b>world</b>"));

        // A message with no body gives empty previews and is not rich HTML.
        const auto bare = mail::Message::create();
        QCOMPARE(bubbleText(*bare), QString());
        QCOMPARE(snippet(*bare), QString());
        QVERIFY(!isRichHtml(*bare));
    }

    // Limits count UTF-16 units. Text is trimmed and its white space runs become single spaces
    // first. Text over the limit is cut to max and gets an ellipsis appended, giving 141 units for
    // a limit of 140.
    void cutsSnippets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("max");
        QTest::addColumn<QString>("expected");
        const QString a140(140, u'a');
        QTest::newRow("exactly the limit") << a140 << qsizetype(140) << a140;
        QTest::newRow("one over") << a140 + u'b' << qsizetype(140)
                                  << a140 + QStringLiteral("\u2026");
        QTest::newRow("one line") << "  a\n\n b\t c  " << qsizetype(140) << "a b c";
        // 139 'a's plus a two-unit emoji would end at unit 141, so cutting at 140 would split the
        // pair. The whole emoji is dropped instead, leaving 139 'a's and the ellipsis.
        QTest::newRow("emoji at the cut goes whole")
            << QString(139, u'a') + QStringLiteral("\U0001F600b") << qsizetype(140)
            << QString(139, u'a') + QStringLiteral("\u2026");
        // Here 138 'a's plus the emoji fill exactly 140 units, so the emoji stays and only the 'b'
        // is cut.
        QTest::newRow("emoji before the cut stays whole")
            << QString(138, u'a') + QStringLiteral("\U0001F600b") << qsizetype(140)
            << QString(138, u'a') + QStringLiteral("\U0001F600\u2026");
        QTest::newRow("envelope length") << QString(300, u'x') << qsizetype(260)
                                         << QString(260, u'x') + QStringLiteral("\u2026");
    }
    void cutsSnippets()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, max);
        QFETCH(QString, expected);
        // Wraps the row's text as the UTF-8 plain body of a minimal message.
        const auto message = parse(
            "From: a@x.org\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text.toUtf8());
        QCOMPARE(snippet(*message, max), expected);
    }

    // Notification texts strip markdown: heading marks, emphasis, code ticks, list bullets, quote
    // marks and reference definitions. Links and images keep only their label or alt text.
    // Everything ends up on one line.
    void makesNotificationTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("max");
        QTest::addColumn<QString>("expected");
        QTest::newRow("markdown") << "# Title\n\nSome **bold** and `code` with [a link]"
                                     "(http://x.org/a_(b)) and ![a picture](p.png)\n- item\n"
                                     "  * other\n> quote\n[ref]: http://x.org/r"
                                  << qsizetype(200)
                                  << "Title Some bold and code with a link and a picture item "
                                     "other quote";
        QTest::newRow("reference links") << "See [the docs][1] and ![logo][] now" << qsizetype(90)
                                         << "See the docs and logo now";
        // An escaped closing parenthesis does not end the link target. A target with unbalanced
        // parentheses leaves the link as written, and a "!" not followed by "[" stays.
        QTest::newRow("escaped paren in a link") << "[x](a\\)b) y" << qsizetype(90) << "x y";
        QTest::newRow("unclosed link stays") << "[x](a(b) y" << qsizetype(90) << "[x](a(b) y";
        QTest::newRow("lone bang stays") << "Wow! [x](y) !" << qsizetype(90) << "Wow! x !";
        // A heading needs one to six marks followed by a blank, so "#tag" and seven marks stay.
        // Four leading blanks are removed but keep the bullet that follows.
        QTest::newRow("heading needs a blank")
            << "#tag ####### seven" << qsizetype(90) << "#tag ####### seven";
        QTest::newRow("four leading blanks") << "    - code" << qsizetype(90) << "- code";
        QTest::newRow("html") << "<p>Hello &amp; <b>bye</b></p><p>next</p>" << qsizetype(90)
                              << "Hello & bye next";
        QTest::newRow("entities without tags")
            << "Tom &amp; Jerry" << qsizetype(90) << "Tom & Jerry";
        // Web and mailto addresses are removed entirely, bracketed or not, unlike bubble text,
        // which only drops their brackets.
        QTest::newRow("addresses") << "Go to https://x.org/p now <mailto:a@x.org> www.y.org/q"
                                      " <http://z.org>"
                                   << qsizetype(90) << "Go to now";
        // Paired marks go, so "***x***" keeps one star on each side.
        QTest::newRow("strike and underline marks")
            << "~~old~~ __new__ ***x***" << qsizetype(90) << "old new *x*";
        QTest::newRow("cut") << "Hello world" << qsizetype(5) << "Hello\u2026";
        QTest::newRow("crlf") << "a\r\n# b\rc" << qsizetype(90) << "a b c";
    }
    void makesNotificationTexts()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, max);
        QFETCH(QString, expected);
        QCOMPARE(notificationText(text, max), expected);
    }

    // A link becomes its label, and an image becomes its alt text. A target may nest balanced
    // parentheses. The label runs from the first "[" to the first "](", so "[a [b](c)" gives "a
    // [b". Text without "](" is unchanged.
    void labelsInlineLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain link") << "a [b](c) d"
                                    << "a b d";
        QTest::newRow("image") << "![alt](i.png)"
                               << "alt";
        QTest::newRow("empty label") << "x[](y)z"
                                     << "xz";
        QTest::newRow("nested parens") << "[l](a(b(c))d)e"
                                       << "le";
        QTest::newRow("label spans to the first ](") << "[a [b](c)"
                                                     << "a [b";
        QTest::newRow("no ](") << "[a] (b)"
                               << "[a] (b)";
        QTest::newRow("two links") << "[a](1) [b](2)"
                                   << "a b";
    }
    void labelsInlineLinks()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(preview::markdownLinkLabels(text), expected);
    }

    // Between paragraphs at most one blank line is kept, however many br follow. Blanks next to
    // line feeds are trimmed and web addresses removed. Without HTML the plain bubble text is
    // used. Output is cut at 1800 units plus an ellipsis.
    void summarisesHtml_data()
    {
        QTest::addColumn<Text>("plain");
        QTest::addColumn<Text>("html");
        QTest::addColumn<QString>("expected");
        QTest::newRow("paragraphs keep one blank line")
            << Text() << Text("<p>One</p><p>Two</p><br><br><br><p>Three</p>")
            << "One\n\nTwo\n\nThree";
        QTest::newRow("blanks around line feeds")
            << Text() << Text("<div>a </div><div> b</div>") << "a\nb";
        QTest::newRow("links removed")
            << Text() << Text("<p>Read https://x.org/a now &lt;http://y.org&gt;</p>") << "Read now";
        QTest::newRow("falls back to the bubble text")
            << Text("plain\n\n\n\nbody") << Text() << "plain\n\nbody";
        QTest::newRow("cut") << Text() << Text("<p>" + QString(2000, u'x') + "</p>")
                             << QString(1800, u'x') + QStringLiteral("\u2026");
    }
    void summarisesHtml()
    {
        QFETCH(Text, plain);
        QFETCH(Text, html);
        QFETCH(QString, expected);
        QCOMPARE(preview::htmlBubbleSnippetOf(plain, html), expected);
    }

    // HTML counts as rich when it has a table, or when the plain part has three or more bracketed
    // lower-case http or https links, or when the plain part is blank or missing. Without an HTML
    // part the answer is always false.
    void detectsRichHtml_data()
    {
        QTest::addColumn<Text>("plain");
        QTest::addColumn<Text>("html");
        QTest::addColumn<bool>("rich");
        QTest::newRow("no html") << Text("text") << Text() << false;
        QTest::newRow("table") << Text("text") << Text("<TABLE><tr><td>x</td></tr></TABLE>")
                               << true;
        QTest::newRow("two links") << Text("<http://a> <https://b>") << Text("<p>x</p>") << false;
        QTest::newRow("three links")
            << Text("<http://a> <https://b> <http://c>") << Text("<p>x</p>") << true;
        QTest::newRow("links are case-sensitive")
            << Text("<HTTP://a> <HTTP://b> <HTTP://c>") << Text("<p>x</p>") << false;
        QTest::newRow("blank plain") << Text(" ") << Text("<p>x</p>") << true;
        QTest::newRow("html only") << Text() << Text("<p>x</p>") << true;
    }
    void detectsRichHtml()
    {
        QFETCH(Text, plain);
        QFETCH(Text, html);
        QFETCH(bool, rich);
        QCOMPARE(preview::isRichHtmlOf(plain, html), rich);
    }

    // Detection works on a set of known tag names, doctype and comments, in any case and even with
    // a blank after "<". A tag not in the set, such as pre, a bracketed address or a bare
    // less-than sign does not count.
    void detectsHtml_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("html");
        QTest::newRow("div") << "x <div>y" << true;
        QTest::newRow("closing with blanks") << "x < /P>" << true;
        QTest::newRow("doctype") << "<!DOCTYPE html>" << true;
        QTest::newRow("comment") << "<!-- c -->" << true;
        QTest::newRow("anchor") << "<a href=x>" << true;
        QTest::newRow("pre is not listed") << "<pre>x</pre>" << false;
        QTest::newRow("address in brackets") << "<bob@x.org>" << false;
        QTest::newRow("less than") << "a < b and b > c" << false;
        QTest::newRow("article") << "<ARTICLE>" << true;
    }
    void detectsHtml()
    {
        QFETCH(QString, text);
        QFETCH(bool, html);
        QCOMPARE(preview::looksLikeHtml(text), html);
    }

    // The height is clamped to 96..240, and NaN gives the lower bound. Storage names match
    // case-sensitively, and a wrong-case or missing name falls back to textSnippet.
    void settings()
    {
        QCOMPARE(clampHtmlBubblePreviewHeight(50), 96.0);
        QCOMPARE(clampHtmlBubblePreviewHeight(500), 240.0);
        QCOMPARE(clampHtmlBubblePreviewHeight(150), 150.0);
        QCOMPARE(clampHtmlBubblePreviewHeight(std::nan("")), 96.0);
        QCOMPARE(HtmlBubbleModeX::fromStorage(QStringLiteral("htmlPreview")),
                 HtmlBubbleMode::htmlPreview);
        QCOMPARE(HtmlBubbleModeX::fromStorage(QStringLiteral("HTMLPREVIEW")),
                 HtmlBubbleMode::textSnippet);
        QCOMPARE(HtmlBubbleModeX::fromStorage(std::nullopt), HtmlBubbleMode::textSnippet);
        QCOMPARE(HtmlBubbleModeX::name(HtmlBubbleMode::htmlPreview), QStringLiteral("htmlPreview"));
    }

    // Crafted bodies that make backtracking patterns go quadratic: every one must come back with
    // the right text (the bench measures how fast).
    void survivesCraftedMarkup_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        // Repeats an unclosed style opener after the visible paragraph until the text holds at
        // least 5*1024*1024 UTF-16 units.
        QString styles = QStringLiteral("<p>Visible text</p>");
        while (styles.size() < 5 * 1024 * 1024)
            styles += QStringLiteral("<style>p{color:red}/* padding padding padding */");
        QTest::newRow("100,000 unclosed style openers") << styles << "Visible text";
        QTest::newRow("unclosed conditional comments")
            << "<p>Top</p>" + QStringLiteral("<!--[if mso]>x").repeated(100000) << "Top";
        QTest::newRow("unclosed list items")
            << "<p>Top</p>" + QStringLiteral("<li x").repeated(100000) << "Top";
        QTest::newRow("100,000 nested elements")
            << QStringLiteral("<div><font>").repeated(50000) + "deep &amp; text"
            << "deep & text";
        QTest::newRow("unclosed comments")
            << "<p>Top &lt;!--</p>" + QStringLiteral("&lt;!--").repeated(100000) << "Top";
    }
    // Only the expected length is compared, so anything the reducer leaves after the visible text
    // does not fail the row.
    void survivesCraftedMarkup()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(preview::bubbleTextOf(std::nullopt, html).left(expected.size()), expected);
    }

    // "[a](" repeated never closes, so the labels pass through unchanged. Unclosed references cut
    // at 10 leave ten brackets and the ellipsis. Unclosed bracketed addresses keep their brackets.
    void survivesCraftedMarkdown()
    {
        const QString links = QStringLiteral("[a](").repeated(100000);
        QCOMPARE(preview::markdownLinkLabels(links), links);
        const QString refs = QStringLiteral("[").repeated(100000) + QStringLiteral("x][");
        QCOMPARE(notificationText(refs, 10), QStringLiteral("[[[[[[[[[[\u2026"));
        const QString brackets = QStringLiteral("<http://x ").repeated(100000);
        QCOMPARE(preview::bubbleTextOf(brackets, std::nullopt).left(10),
                 QStringLiteral("<http://x "));
    }

    // Each group names a directory of raw messages in the corpus.
    void previewsTheCorpus_data()
    {
        QTest::addColumn<QString>("group");
        QTest::newRow("easy-ham-1") << "easy-ham-1";
        QTest::newRow("spam-1") << "spam-1";
    }
    void previewsTheCorpus()
    {
        QFETCH(QString, group);
        // The test is skipped unless TOLVANE_CORPUS_DIR names a root that holds the group's
        // unpacked directory.
        const QString root = qEnvironmentVariable("TOLVANE_CORPUS_DIR");
        const QDir dir(root + u'/' + group);
        if (root.isEmpty() || !dir.exists())
            QSKIP("corpus not unpacked");
        const QStringList files = dir.entryList({QStringLiteral("*.txt")}, QDir::Files);
        QVERIFY(!files.isEmpty());
        int withText = 0;
        for (const QString &name : files) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const auto message = parse(file.readAll());
            const QString text = snippet(*message);
            // 141 is the 140-unit limit plus the ellipsis. The internal line and paragraph markers
            // must never leak into a snippet.
            QVERIFY2(text.size() <= 141, qPrintable(name));
            QVERIFY2(!text.contains(preview::lineBreakMarker) &&
                         !text.contains(preview::paragraphMarker),
                     qPrintable(name));
            if (!text.isEmpty()) {
                ++withText;
                // A trailing high surrogate would mean a cut split a surrogate pair.
                QVERIFY2(!text.at(text.size() - 1).isHighSurrogate(), qPrintable(name));
            }
            // 91 and 1801 are the 90 and 1800 limits, each plus an ellipsis. isRichHtml() runs
            // only so that real mail goes through it.
            QVERIFY(notificationSnippet(*message).size() <= 91);
            QVERIFY(htmlBubbleSnippet(*message).size() <= 1801);
            isRichHtml(*message);
        }
        // Bottom-posted list replies start with their quote and rightly preview as "".
        QVERIFY2(withText > files.size() * 7 / 10, qPrintable(QString::number(withText)));
    }
};

// Runs the tests without a GUI application object. The moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPreviewText)
#include "tst_preview_text.moc"
