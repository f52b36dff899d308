#pragma once

#include "app/services/html/html_node.h"

#include <QString>

namespace tolvane::html {

// HTML5 serialisation (the "serialising HTML fragments" rules): void elements get no end tag,
// the text of raw-text elements (style, script, xmp, iframe, noembed, noframes, plaintext) is
// written as it is, other text escapes "&", "<", ">" and U+00A0, attribute values "&", '"' and
// U+00A0.

// The node's children serialised (innerHTML); for a document, the whole document.
QString serializeChildren(const Node &node);
// The node itself with its subtree (outerHTML); for a document or fragment, its children.
QString serializeNode(const Node &node);

} // namespace tolvane::html
