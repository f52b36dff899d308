/*
 * Builds and edits an owned HTML tree and fills it from the gumbo parser. Nodes come only from the
 * factory functions and own their children through unique pointers. appendChild and insertChild
 * set the parent back pointer, which take later follows to detach a node. walk drives findElement
 * and textContent with an explicit stack, and the destructor and copyChildren also use work lists,
 * so nesting depth never becomes recursion depth. parseDocument and parseFragment run gumbo,
 * convert each gumbo node shallowly and copy the result below a fresh Document or Fragment node.
 */
#include "app/services/html/html_node.h"

#include <gumbo.h>

#include <algorithm>

namespace tolvane::html {

namespace {

bool equalsAsciiCaseless(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

std::unique_ptr<Node> Node::makeDocument()
{
    return std::unique_ptr<Node>(new Node(NodeKind::Document));
}

std::unique_ptr<Node> Node::makeFragment()
{
    return std::unique_ptr<Node>(new Node(NodeKind::Fragment));
}

std::unique_ptr<Node> Node::makeDoctype(QString name)
{
    std::unique_ptr<Node> node(new Node(NodeKind::Doctype));
    node->_name = std::move(name);
    return node;
}

std::unique_ptr<Node> Node::makeElement(QString name, Namespace ns)
{
    std::unique_ptr<Node> node(new Node(NodeKind::Element));
    node->_name = std::move(name);
    node->_ns = ns;
    return node;
}

std::unique_ptr<Node> Node::makeText(QString text)
{
    std::unique_ptr<Node> node(new Node(NodeKind::Text));
    node->_data = std::move(text);
    return node;
}

std::unique_ptr<Node> Node::makeComment(QString text)
{
    std::unique_ptr<Node> node(new Node(NodeKind::Comment));
    node->_data = std::move(text);
    return node;
}

Node::~Node()
{
    // Flatten the subtree into a work list so that destroying a deep tree needs no recursion.
    Children pending = std::move(_children);
    while (!pending.empty()) {
        // Each popped node has its children moved out before it goes out of scope at the end of
        // the turn, so its own destructor finds an empty list and returns at once. A chain of 1000
        // nested elements is freed in 1000 loop turns at one stack level.
        std::unique_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        for (auto &child : node->_children)
            pending.push_back(std::move(child));
        node->_children.clear();
    }
}

bool Node::isElement(QStringView name) const
{
    return _kind == NodeKind::Element && equalsAsciiCaseless(_name, name);
}

std::optional<QString> Node::attribute(QStringView name) const
{
    // Returns the first attribute whose name matches; a later attribute with the same name is
    // never reached.
    for (const Attribute &attribute : _attributes) {
        if (equalsAsciiCaseless(attribute.name, name))
            return attribute.value;
    }
    return std::nullopt;
}

void Node::setAttribute(const QString &name, const QString &value)
{
    for (Attribute &attribute : _attributes) {
        // The value is replaced in place, so an existing attribute keeps its position and its
        // stored name spelling; only a new name is appended at the end.
        if (equalsAsciiCaseless(attribute.name, name)) {
            attribute.value = value;
            return;
        }
    }
    _attributes.push_back({name, value});
}

void Node::removeAttribute(QStringView name)
{
    // Removes every attribute with a matching name, not only the first.
    std::erase_if(_attributes, [&](const Attribute &attribute) {
        return equalsAsciiCaseless(attribute.name, name);
    });
}

Node *Node::appendChild(std::unique_ptr<Node> child)
{
    // Only the back pointer is set here, so pass a node that belongs to no tree, such as one from
    // a factory or from take.
    child->_parent = this;
    _children.push_back(std::move(child));
    return _children.back().get();
}

Node *Node::insertChild(std::size_t index, std::unique_ptr<Node> child)
{
    // An index past the end appends: with three children, index 10 inserts at position 3.
    index = std::min(index, _children.size());
    child->_parent = this;
    auto it =
        _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
    return it->get();
}

std::unique_ptr<Node> Node::take()
{
    // A root, or a node already taken, has nothing to detach from.
    if (!_parent)
        return nullptr;
    Children &siblings = _parent->_children;
    // appendChild and insertChild are the only places that set _parent, and both put the node in
    // that parent's list, so the search finds it.
    auto it =
        std::find_if(siblings.begin(), siblings.end(),
                     [this](const std::unique_ptr<Node> &node) { return node.get() == this; });
    std::unique_ptr<Node> self = std::move(*it);
    siblings.erase(it);
    _parent = nullptr;
    return self;
}

std::size_t Node::removeChildrenIf(const std::function<bool(const Node &)> &drop)
{
    // Counts only the direct children dropped; their descendants are destroyed with them but not
    // counted.
    const std::size_t before = _children.size();
    std::erase_if(_children, [&](const std::unique_ptr<Node> &child) { return drop(*child); });
    return before - _children.size();
}

void Node::clearChildren()
{
    _children.clear();
}

Node *Node::findElement(QStringView name)
{
    // Reuses the const search and hands the pointer back as mutable, since this tree was reached
    // through a non-const node.
    return const_cast<Node *>(std::as_const(*this).findElement(name));
}

const Node *Node::findElement(QStringView name) const
{
    const Node *found = nullptr;
    walk(*this, [&](const Node &node) {
        // Once a match is found, every later node returns false at once; entries already on walk's
        // stack are still popped but not descended into.
        if (found)
            return false;
        // The node itself is excluded even when it has the tag name.
        if (&node != this && node.isElement(name)) {
            found = &node;
            return false;
        }
        return true;
    });
    return found;
}

void walk(const Node &root, const std::function<bool(const Node &)> &visit)
{
    // Children are pushed in reverse so they come off the stack in document order.
    std::vector<const Node *> stack{&root};
    while (!stack.empty()) {
        const Node *node = stack.back();
        stack.pop_back();
        // Returning false prunes only this subtree; siblings already on the stack are still
        // visited.
        if (!visit(*node))
            continue;
        const auto &children = node->children();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(it->get());
    }
}

void walk(Node &root, const std::function<bool(Node &)> &visit)
{
    walk(static_cast<const Node &>(root),
         [&](const Node &node) { return visit(const_cast<Node &>(node)); });
}

QString textContent(const Node &node)
{
    QString text;
    // The root counts too, so the text content of a text node is its own data.
    walk(node, [&](const Node &each) {
        if (each.kind() == NodeKind::Text)
            text += each.data();
        return true;
    });
    return text;
}

namespace {

QString fromUtf8(const char *text)
{
    // A null pointer becomes a null QString instead of being read.
    return text ? QString::fromUtf8(text) : QString();
}

QString fromPiece(const GumboStringPiece &piece)
{
    // A string piece is not null-terminated, so its length bounds the copy.
    return QString::fromUtf8(piece.data, static_cast<qsizetype>(piece.length));
}

Namespace namespaceOf(GumboNamespaceEnum ns)
{
    // Any value other than SVG and MathML maps to Html.
    switch (ns) {
    case GUMBO_NAMESPACE_SVG:
        return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML:
        return Namespace::MathMl;
    case GUMBO_NAMESPACE_HTML:
        break;
    }
    return Namespace::Html;
}

QString elementName(const GumboElement &element)
{
    // SVG names such as foreignObject need their mixed case back. The gumbo call returns null for
    // names with no such fix, and those fall through to the paths below.
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG && element.original_tag.length > 0) {
        GumboStringPiece original = element.original_tag;
        gumbo_tag_from_original_text(&original);
        if (const char *svgName = gumbo_normalize_svg_tagname(&original))
            return QString::fromUtf8(svgName);
    }
    // Known tags take gumbo's canonical lower-case name.
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return fromUtf8(gumbo_normalized_tagname(element.tag));
    // Unknown tags take their name from the source text, cut at the first space or slash so no
    // attribute text remains. For example, a piece 'my-tag class=x' gives 'my-tag'. Only HTML
    // names are lower-cased; foreign ones keep their spelling.
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    QString name = fromPiece(original);
    const qsizetype end =
        std::find_if(name.begin(), name.end(), [](QChar c) { return c.isSpace() || c == u'/'; }) -
        name.begin();
    name.truncate(end);
    return element.tag_namespace == GUMBO_NAMESPACE_HTML ? name.toLower() : name;
}

// Makes our node for one gumbo node, without its children; null for nodes we do not keep.
std::unique_ptr<Node> convertShallow(const GumboNode &source)
{
    switch (source.type) {
    case GUMBO_NODE_ELEMENT:
    // A template is copied like any other element; childrenOf also reads its children from the
    // element's child list.
    case GUMBO_NODE_TEMPLATE: {
        const GumboElement &element = source.v.element;
        auto node = Node::makeElement(elementName(element), namespaceOf(element.tag_namespace));
        // If a name repeats in the list, setAttribute lets the later value replace the earlier one
        // at the earlier position.
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto *attribute = static_cast<const GumboAttribute *>(element.attributes.data[i]);
            node->setAttribute(fromUtf8(attribute->name), fromUtf8(attribute->value));
        }
        return node;
    }
    // CDATA and whitespace-only runs become plain Text nodes, so that distinction is lost.
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
        return Node::makeText(fromUtf8(source.v.text.text));
    case GUMBO_NODE_COMMENT:
        return Node::makeComment(fromUtf8(source.v.text.text));
    case GUMBO_NODE_DOCUMENT:
        return Node::makeDocument();
    }
    return nullptr;
}

const GumboVector *childrenOf(const GumboNode &source)
{
    // Only documents, elements and templates have children; text and comment nodes end the
    // descent.
    switch (source.type) {
    case GUMBO_NODE_DOCUMENT:
        return &source.v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &source.v.element.children;
    default:
        return nullptr;
    }
}

// Copies the children of `source` below `target`, iteratively.
void copyChildren(const GumboNode &source, Node &target)
{
    // Each entry pairs a gumbo node with the node made for it. All children of one source are
    // appended in a single loop, so sibling order holds even though subtrees are finished last-in
    // first-out.
    std::vector<std::pair<const GumboNode *, Node *>> stack{{&source, &target}};
    while (!stack.empty()) {
        auto [from, to] = stack.back();
        stack.pop_back();
        const GumboVector *children = childrenOf(*from);
        if (!children)
            continue;
        for (unsigned i = 0; i < children->length; ++i) {
            const auto *child = static_cast<const GumboNode *>(children->data[i]);
            auto converted = convertShallow(*child);
            // A skipped node takes its whole gumbo subtree with it, because it is never pushed.
            if (!converted)
                continue;
            Node *added = to->appendChild(std::move(converted));
            stack.emplace_back(child, added);
        }
    }
}

struct GumboParse
{
    // The defaults are copied into a member so the same options can be passed back to
    // gumbo_destroy_output.
    GumboOptions options = kGumboDefaultOptions;
    // Kept alive as long as the output, because string pieces such as original_tag point into this
    // buffer and elementName reads them after parsing.
    QByteArray utf8;
    GumboOutput *output = nullptr;

    GumboParse(const QString &html, bool fragment) : utf8(html.toUtf8())
    {
        options.max_errors = 0; // the error list is never read; recording it costs time on bad mail
        if (fragment) {
            options.fragment_context = GUMBO_TAG_BODY;
            options.fragment_namespace = GUMBO_NAMESPACE_HTML;
        }
        output = gumbo_parse_with_options(&options, utf8.constData(),
                                          static_cast<std::size_t>(utf8.size()));
    }
    ~GumboParse()
    {
        if (output)
            gumbo_destroy_output(&options, output);
    }
    // A copy would destroy the same output twice.
    GumboParse(const GumboParse &) = delete;
    GumboParse &operator=(const GumboParse &) = delete;
};

} // namespace

std::unique_ptr<Node> parseDocument(const QString &html)
{
    GumboParse parse(html, false);
    auto document = Node::makeDocument();
    // If gumbo returns nothing, an empty Document is returned rather than null.
    if (!parse.output)
        return document;
    const GumboDocument &source = parse.output->document->v.document;
    // The doctype is appended first so it precedes every copied child.
    if (source.has_doctype)
        document->appendChild(Node::makeDoctype(fromUtf8(source.name)));
    copyChildren(*parse.output->document, *document);
    return document;
}

std::unique_ptr<Node> parseFragment(const QString &html)
{
    GumboParse parse(html, true);
    auto fragment = Node::makeFragment();
    // Only the children of gumbo's root are copied, not the root element itself; a null output or
    // root leaves the Fragment empty.
    if (parse.output && parse.output->root)
        copyChildren(*parse.output->root, *fragment);
    return fragment;
}

namespace {

// The first `name` element inside a top-level html element of the document.
Node *childOfHtml(Node &document, QStringView name)
{
    // Only the top level is searched: a body nested deeper, or one outside html, is not found.
    for (const auto &child : document.children()) {
        if (child->isElement(u"html")) {
            for (const auto &inner : child->children()) {
                if (inner->isElement(name))
                    return inner.get();
            }
        }
    }
    return nullptr;
}

} // namespace

Node *bodyOf(Node &document)
{
    return childOfHtml(document, u"body");
}

Node *headOf(Node &document)
{
    return childOfHtml(document, u"head");
}

} // namespace tolvane::html
