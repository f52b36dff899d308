/*
 * Turns a node tree back into HTML text. `serialize` walks the tree without recursion, using a
 * stack of frames: an element's frame writes its start tag, then pushes a closing frame and its
 * children, so the closing frame pops only after the whole subtree is written. Non-element nodes
 * go through `writeLeaf`. Escaping is chosen per context by `escapeText`. The two public functions
 * differ only in whether the starting node itself is written.
 */
#include "app/services/html/html_serializer.h"

#include <array>
#include <vector>

namespace tolvane::html {

namespace {

bool isVoidElement(const Node &node)
{
    if (node.ns() != Namespace::Html)
        return false;
    // Only elements in the HTML namespace are looked up here, so a same-named element in another
    // namespace still gets an end tag.
    static const std::array<QStringView, 18> names = {
        u"area", u"base",  u"basefont", u"bgsound", u"br",   u"col",   u"embed",  u"frame", u"hr",
        u"img",  u"input", u"keygen",   u"link",    u"meta", u"param", u"source", u"track", u"wbr"};
    for (QStringView name : names) {
        if (node.isElement(name))
            return true;
    }
    return false;
}

bool isRawTextParent(const Node *node)
{
    // The parent, not the text node, decides. A text node with no parent, or with a non-element
    // parent, is escaped.
    if (!node || !node->isElement() || node->ns() != Namespace::Html)
        return false;
    static const std::array<QStringView, 7> names = {
        u"style", u"script", u"xmp", u"iframe", u"noembed", u"noframes", u"plaintext"};
    for (QStringView name : names) {
        if (node->isElement(name))
            return true;
    }
    return false;
}

void escapeText(QString &out, const QString &text, bool attributeMode)
{
    // This reserves room for the unescaped length only; each entity grows the string beyond that.
    out.reserve(out.size() + text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += u"&amp;";
            break;
        // This is escaped in both modes, unlike the three characters below.
        case 0x00A0:
            out += u"&nbsp;";
            break;
        case u'"':
            if (attributeMode)
                out += u"&quot;";
            else
                out += c;
            break;
        // Inside a double-quoted value, '<' and '>' cannot end anything, so they are kept as they
        // are there.
        case u'<':
            if (attributeMode)
                out += c;
            else
                out += u"&lt;";
            break;
        case u'>':
            if (attributeMode)
                out += c;
            else
                out += u"&gt;";
            break;
        default:
            out += c;
        }
    }
}

void writeStartTag(QString &out, const Node &element)
{
    out += u'<';
    out += element.name();
    for (const Attribute &attribute : element.attributes()) {
        out += u' ';
        out += attribute.name;
        // Every value is written double-quoted, even an empty one (`disabled` becomes
        // `disabled=""`), which is why '"' must be escaped in attribute mode.
        out += u"=\"";
        escapeText(out, attribute.value, true);
        out += u'"';
    }
    out += u'>';
}

void writeLeaf(QString &out, const Node &node)
{
    switch (node.kind()) {
    case NodeKind::Text:
        if (isRawTextParent(node.parent()))
            out += node.data();
        else
            escapeText(out, node.data(), false);
        break;
    case NodeKind::Comment:
        out += u"<!--";
        out += node.data();
        out += u"-->";
        break;
    case NodeKind::Doctype:
        out += u"<!DOCTYPE ";
        out += node.name();
        out += u'>';
        break;
    // Every other kind writes nothing, and since it is not an element, its children are never
    // pushed.
    default:
        break;
    }
}

// Serialises `node` (itself included when `withSelf`) without recursion.
void serialize(QString &out, const Node &node, bool withSelf)
{
    struct Frame
    {
        const Node *node;
        bool closing;
    };
    std::vector<Frame> stack;
    auto pushChildren = [&](const Node &parent) {
        const auto &children = parent.children();
        // Pushing in reverse leaves the first child on top, so children pop in document order.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({it->get(), false});
    };
    // A document or fragment has no tags of its own, so even with `withSelf` set only its children
    // are written.
    const bool container = node.kind() == NodeKind::Document || node.kind() == NodeKind::Fragment;
    if (withSelf && !container)
        stack.push_back({&node, false});
    else
        pushChildren(node);
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const Node &each = *frame.node;
        if (frame.closing) {
            out += u"</";
            out += each.name();
            out += u'>';
            continue;
        }
        if (!each.isElement()) {
            writeLeaf(out, each);
            continue;
        }
        writeStartTag(out, each);
        // A void element gets no closing frame, and its children, if any, are never written.
        if (isVoidElement(each))
            continue;
        // For `<p><b>x</b></p>`, popping p leaves the stack as [close p, b]. b writes `<b>` and
        // pushes close b and x, so the output runs `<b>x</b></p>`.
        stack.push_back({&each, true});
        pushChildren(each);
    }
}

} // namespace

QString serializeChildren(const Node &node)
{
    QString out;
    serialize(out, node, false);
    return out;
}

QString serializeNode(const Node &node)
{
    QString out;
    serialize(out, node, true);
    return out;
}

} // namespace tolvane::html
