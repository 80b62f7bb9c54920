// A small XML tree: elements with their attributes in document order, text (plain or CDATA) with
// its white space, comments and declarations, all as UTF-8. Nodes live in one array and refer to
// each other by index, so building, walking and freeing never recurse, however deep the document.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

enum class XmlNodeKind : uint8_t { Document, Element, Text, CData, Comment, Declaration };

constexpr uint32_t kXmlNone = 0xFFFFFFFF;
// The document node every tree starts with.
constexpr uint32_t kXmlDocument = 0;

struct XmlNode {
    XmlNodeKind kind;
    uint32_t parent;
    uint32_t firstChild;
    uint32_t lastChild;
    uint32_t nextSibling;
    // The element's name, or the text of any other node (for a declaration, what stands between
    // "<?" and "?>"); an offset into the tree's text pool, NUL-terminated there.
    size_t text;
    uint32_t firstAttribute;
    uint32_t attributeCount;
};

struct XmlAttribute {
    size_t name;
    size_t value;
};

struct XmlTree {
    XmlNode* nodes = nullptr;
    uint32_t nodeCount = 0;
    uint32_t nodeCapacity = 0;
    XmlAttribute* attributes = nullptr;
    uint32_t attributeCount = 0;
    uint32_t attributeCapacity = 0;
    char* pool = nullptr;
    size_t poolLength = 0;
    size_t poolCapacity = 0;
};

// Makes the document node; false without memory.
bool XmlStartTree(XmlTree* tree);
void XmlFreeTree(XmlTree* tree);

// Appends a node as the last child of `parent` (the document or an element): its index, or
// kXmlNone without memory or for a parent that cannot hold children.
uint32_t XmlAppendNode(XmlTree* tree, uint32_t parent, XmlNodeKind kind, const char* text, size_t length);
// Extends the text of `node`, which must be the node appended last and plain text; false
// without memory or for any other node.
bool XmlExtendLastText(XmlTree* tree, uint32_t node, const char* text, size_t length);
// Adds an attribute to the element appended last; false without memory or for any other node.
bool XmlAppendAttribute(XmlTree* tree, uint32_t element, const char* name, size_t nameLength, const char* value,
                        size_t valueLength);

const char* XmlText(const XmlTree& tree, uint32_t node);
bool XmlIsElement(const XmlTree& tree, uint32_t node, const char* name = nullptr);
// The first child element (with that name, when one is given) and the next sibling element after
// `node`; kXmlNone when there is none.
uint32_t XmlFirstChildElement(const XmlTree& tree, uint32_t node, const char* name = nullptr);
uint32_t XmlNextSiblingElement(const XmlTree& tree, uint32_t node, const char* name = nullptr);
// The value of the element's attribute, or null.
const char* XmlAttributeValue(const XmlTree& tree, uint32_t element, const char* name);
// The text of the element's first child when that child is text (plain or CDATA), or null.
const char* XmlElementText(const XmlTree& tree, uint32_t element);

}  // namespace validation
