// The HTML layer: parsing into the editable tree, selectors, text content and serialisation.

#include "app/services/html/html_node.h"
#include "app/services/html/html_selector.h"
#include "app/services/html/html_serializer.h"

#include <QTest>

using namespace tolvane::html;

namespace {

// The ids of the elements that match, in document order.
QString matchingIds(const QString &html, const QString &selector)
{
    // Parses a whole document, so loose markup lands under the body; rows expecting a parse
    // failure compare against "(invalid)", and any matched element without an id shows as "?".
    auto document = parseDocument(html);
    const auto selectors = SelectorList::parse(selector);
    // An empty result means the selector text was rejected, as the "p[", empty and "p," rows
    // expect.
    if (!selectors)
        return QStringLiteral("(invalid)");
    QStringList ids;
    // Results come back in document order, not grouped by selector, so "#p2, div" yields d1,p2,d2.
    for (Node *node : querySelectorAll(*document, *selectors))
        ids.append(node->attribute(u"id").value_or(QStringLiteral("?")));
    return ids.join(u',');
}

} // namespace

class TestHtml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesDocuments()
    {
        // No html, head or body tags are written, yet the title is expected under the head and the
        // paragraph under the body.
        auto document = parseDocument(QStringLiteral(
            "<!DOCTYPE html><title>T</title><p class=a>One &amp; <b>two</b><!-- c --></p>"));
        QCOMPARE(document->kind(), NodeKind::Document);
        QCOMPARE(document->children().front()->kind(), NodeKind::Doctype);
        Node *body = bodyOf(*document);
        QVERIFY(body);
        QVERIFY(headOf(*document)->findElement(u"title"));
        // Entities are decoded and the comment inside the paragraph adds no text, so the body
        // reads "One & two".
        QCOMPARE(textContent(*body), QStringLiteral("One & two"));
        Node *p = body->findElement(u"p");
        // The lookup name is given in capitals, yet it finds the lowercase attribute, so attribute
        // lookup ignores case.
        QCOMPARE(p->attribute(u"CLASS"), std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(p->parent(), body);
        QCOMPARE(p->children().back()->kind(), NodeKind::Comment);
        QCOMPARE(p->children().back()->data(), QStringLiteral(" c "));
    }

    void parsesFragments()
    {
        auto fragment = parseFragment(QStringLiteral("a <i>b</i> &lt;c&gt;"));
        QCOMPARE(fragment->kind(), NodeKind::Fragment);
        // Three children: the text "a ", the i element, and the text " <c>" with its entities
        // decoded.
        QCOMPARE(fragment->children().size(), std::size_t(3));
        QCOMPARE(textContent(*fragment), QStringLiteral("a b <c>"));
        // An empty string still parses, and its text content is empty rather than an error.
        QCOMPARE(textContent(*parseFragment(QString())), QString());
    }

    void keepsNamesOfUnknownAndForeignElements()
    {
        // HTML element and attribute names are lowercased, but inside svg the camel-case name
        // foreignObject must keep its case.
        auto document = parseDocument(
            QStringLiteral("<My-Widget Data-X=1>w</My-Widget><svg viewBox=\"0 0 1 1\">"
                           "<foreignObject><p>in</p></foreignObject></svg>"));
        Node *body = bodyOf(*document);
        // The unknown element is the first child of the body and keeps its hyphenated name,
        // lowercased.
        QCOMPARE(body->children().front()->name(), QStringLiteral("my-widget"));
        QCOMPARE(body->children().front()->attribute(u"data-x"),
                 std::optional<QString>(QStringLiteral("1")));
        Node *svg = body->findElement(u"svg");
        QCOMPARE(svg->ns(), Namespace::Svg);
        QCOMPARE(svg->children().front()->name(), QStringLiteral("foreignObject"));
    }

    void matchesSelectors_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("ids");
        // The double space in d1's class checks that class tokens split on whitespace, and d2's
        // gmail_quote_extra checks that ".gmail_quote" matches whole tokens only.
        const QString page = QStringLiteral(
            "<div id=d1 class=\"quote  gmail_quote\"><p id=p1 hidden>x</p>"
            "<span id=s1 style=\"color:red; display:none\" aria-hidden=true>y</span></div>"
            "<blockquote id=b1 data-v=\"en-GB\"><p id=p2 title=\"hello world\">z</p></blockquote>"
            "<div id=d2 class=gmail_quote_extra></div>");
        QTest::newRow("type") << page << "p"
                              << "p1,p2";
        QTest::newRow("type ignores case") << page << "BLOCKQUOTE"
                                           << "b1";
        QTest::newRow("class token") << page << ".gmail_quote"
                                     << "d1";
        QTest::newRow("two classes") << page << ".quote.gmail_quote"
                                     << "d1";
        QTest::newRow("id") << page << "#p2"
                            << "p2";
        QTest::newRow("attribute present") << page << "[hidden]"
                                           << "p1";
        QTest::newRow("attribute equals") << page << "[aria-hidden=\"true\"]"
                                          << "s1";
        // Attribute values compare case-sensitively unless the " i" flag follows, as in the next
        // row.
        QTest::newRow("equals is exact") << page << "[aria-hidden=\"TRUE\"]"
                                         << "";
        QTest::newRow("caseless flag") << page << "[aria-hidden=\"TRUE\" i]"
                                       << "s1";
        // "*=" is a substring test: "color:red; display:none" contains "display:none".
        QTest::newRow("contains") << page << "[style*=\"display:none\"]"
                                  << "s1";
        QTest::newRow("prefix suffix") << page << "[title^=hello][title$='world']"
                                       << "p2";
        QTest::newRow("word") << page << "[title~=world]"
                              << "p2";
        // "|=" accepts the exact value or that value followed by a hyphen, so "en-GB" matches
        // "en".
        QTest::newRow("dash") << page << "[data-v|=en]"
                              << "b1";
        QTest::newRow("group in document order") << page << "#p2, div"
                                                 << "d1,p2,d2";
        QTest::newRow("descendant") << page << "blockquote p"
                                    << "p2";
        QTest::newRow("child") << page << "div > span"
                               << "s1";
        // Both paragraphs sit inside a div or blockquote, so neither is a direct child of the
        // body.
        QTest::newRow("child is not descendant") << page << "body > p"
                                                 << "";
        QTest::newRow("compound") << page << "div#d1.quote[class]"
                                  << "d1";
        QTest::newRow("universal") << "<i id=a></i><b id=b></b>"
                                   << "body > *"
                                   << "a,b";
        QTest::newRow("invalid") << page << "p["
                                 << "(invalid)";
        QTest::newRow("invalid empty") << page << ""
                                       << "(invalid)";
        QTest::newRow("invalid trailing comma") << page << "p,"
                                                << "(invalid)";
    }
    void matchesSelectors()
    {
        QFETCH(QString, html);
        QFETCH(QString, selector);
        QFETCH(QString, ids);
        QCOMPARE(matchingIds(html, selector), ids);
    }

    void removesMatches()
    {
        auto document = parseDocument(
            QStringLiteral("<p>keep</p><blockquote>a<blockquote>b</blockquote></blockquote>"
                           "<div class=x>c</div><p>also</p>"));
        const auto selectors = SelectorList::parse(u"blockquote, .x");
        // The count is 2, not 3: the outer blockquote and div.x are removed, and the inner
        // blockquote goes with its ancestor without being counted.
        QCOMPARE(removeMatching(*document, *selectors), std::size_t(2));
        QCOMPARE(textContent(*bodyOf(*document)), QStringLiteral("keepalso"));
    }

    void editsTheTree()
    {
        auto fragment = parseFragment(QStringLiteral("<p>a</p><p>b</p>"));
        Node *first = fragment->children().front().get();
        // take detaches the node and hands its ownership to the caller, clearing its parent; the
        // fragment keeps only the "b" paragraph.
        std::unique_ptr<Node> taken = first->take();
        QCOMPARE(taken->parent(), nullptr);
        QCOMPARE(fragment->children().size(), std::size_t(1));
        // appendChild takes ownership and returns a raw pointer to the node now held by the
        // fragment.
        Node *added = fragment->appendChild(std::move(taken));
        added->setAttribute(QStringLiteral("class"), QStringLiteral("moved"));
        // Inserting at index 0 puts the text first; its angle brackets are escaped on output.
        fragment->insertChild(0, Node::makeText(QStringLiteral("<start>")));
        // Removing an attribute that is not there must leave the element unchanged, so only class
        // appears in the output.
        added->removeAttribute(u"nothing");
        QCOMPARE(serializeChildren(*fragment),
                 QStringLiteral("&lt;start&gt;<p>b</p><p class=\"moved\">a</p>"));
    }

    void serialises_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("body");
        // In text, &, <, > and the non-breaking space come back as entities, while double quotes
        // stay literal.
        QTest::newRow("escapes text") << "a &amp; b &lt; c &gt; d&nbsp;e \"f\""
                                      << "a &amp; b &lt; c &gt; d&nbsp;e \"f\"";
        // Inside attributes, quotes and ampersands are escaped but "<" is left as is, and values
        // are always written in double quotes.
        QTest::newRow("escapes attributes") << "<a title='x \"y\" &amp; <z>'>t</a>"
                                            << "<a title=\"x &quot;y&quot; &amp; <z>\">t</a>";
        // Void elements get no end tag, the self-closing slash is dropped, and unquoted values
        // gain quotes.
        QTest::newRow("void elements") << "a<br>b<img src=x.png><hr/>"
                                       << "a<br>b<img src=\"x.png\"><hr>";
        // Script and style contents are raw text: neither parsed as markup nor escaped on output.
        QTest::newRow("raw text") << "x<script>if (a < b && c) {}</script><style>p>i{}</style>"
                                  << "x<script>if (a < b && c) {}</script><style>p>i{}</style>";
        QTest::newRow("comments") << "y<!--x-->"
                                  << "y<!--x-->";
        // A new p implicitly closes the open one, and the serialiser writes the end tags the
        // source left out.
        QTest::newRow("implied end tags") << "<p>one<p>two"
                                          << "<p>one</p><p>two</p>";
        // The parser inserts tbody and closes td and tr when the table closes.
        QTest::newRow("tables get their bodies") << "<table><tr><td>x</table>"
                                                 << "<table><tbody><tr><td>x</td></tr></tbody>"
                                                    "</table>";
    }
    void serialises()
    {
        QFETCH(QString, html);
        QFETCH(QString, body);
        auto document = parseDocument(html);
        QCOMPARE(serializeChildren(*bodyOf(*document)), body);
        // What we write parses back to the same tree.
        auto again = parseDocument(serializeNode(*document));
        // Parsing the serialised document again must give the same body markup as the first pass.
        QCOMPARE(serializeChildren(*bodyOf(*again)), body);
    }

    void serialisesWholeDocuments()
    {
        auto document = parseDocument(QStringLiteral("<!doctype html><title>x</title>y"));
        // The doctype is written in capitals, and the implied html, head and body elements appear
        // explicitly.
        QCOMPARE(serializeNode(*document),
                 QStringLiteral("<!DOCTYPE html><html><head><title>x</title></head><body>y"
                                "</body></html>"));
    }

    // A crafted message can nest elements very deeply; walking, serialising and destroying
    // such a tree must not recurse.
    void survivesDeepNesting()
    {
        // The tree is built by hand rather than parsed, so its 200000 levels of nesting are not
        // shaped by the parser.
        auto root = Node::makeFragment();
        Node *at = root.get();
        for (int i = 0; i < 200000; ++i)
            at = at->appendChild(Node::makeElement(QStringLiteral("div")));
        at->appendChild(Node::makeText(QStringLiteral("deep")));
        QCOMPARE(textContent(*root), QStringLiteral("deep"));
        QVERIFY(root->findElement(u"div"));
        // Each empty "<div></div>" pair is 11 characters, giving 200000 × 11, plus 4 for "deep".
        QCOMPARE(serializeChildren(*root).size(), qsizetype(200000 * 11 + 4));
        const auto selectors = SelectorList::parse(u"span");
        // Nothing matches "span", but the call still has to walk every level.
        QCOMPARE(removeMatching(*root, *selectors), std::size_t(0));
        // Resetting here destroys the deep tree inside the test, so its teardown is checked too.
        root.reset();

        // 3000 unclosed div tags go through the parser itself, and the text at the bottom must
        // still come out of the body.
        auto parsed = parseDocument(QStringLiteral("<div>").repeated(3000) + "x");
        QCOMPARE(textContent(*bodyOf(*parsed)), QStringLiteral("x"));
    }
};

QTEST_GUILESS_MAIN(TestHtml)
#include "tst_html.moc"
