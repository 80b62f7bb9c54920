/*
 * Builds and queries an XML tree held in three growing arrays: nodes, attributes and a pool of
 * terminated strings. Nodes refer to each other by index and to their text by pool offset, because
 * an array may move when it grows. XmlStartTree comes first, then nodes and attributes are
 * appended in document order, which keeps each element's attributes side by side. The lookups
 * check the index they are given, so kXmlNone from one can go straight into the next.
 */
#include "validation/core/XmlTree.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/HeapArray.h"

namespace validation {
namespace {

// The text's offset in the pool, terminated there; kNoBound without memory.
size_t Intern(XmlTree* tree, const char* text, size_t length)
{
    if (length == kNoBound || !ReserveItems(&tree->pool, tree->poolLength, &tree->poolCapacity, length + 1))
        return kNoBound;
    // Taken before the length grows; the terminator counts towards the pool, so "ab" at offset 5
    // moves the end to 8.
    const size_t offset = tree->poolLength;
    if (length != 0)
        std::memcpy(tree->pool + offset, text, length);
    tree->pool[offset + length] = '\0';
    tree->poolLength += length + 1;
    return offset;
}

bool NameIs(const XmlTree& tree, uint32_t node, const char* name)
{
    // A null name matches every node, which is how the lookups accept any element.
    return !name || std::strcmp(tree.pool + tree.nodes[node].text, name) == 0;
}

// The first element among `node` and its following siblings.
uint32_t ElementFrom(const XmlTree& tree, uint32_t node, const char* name)
{
    for (; node != kXmlNone; node = tree.nodes[node].nextSibling) {
        if (tree.nodes[node].kind == XmlNodeKind::Element && NameIs(tree, node, name))
            return node;
    }
    return kXmlNone;
}

}  // namespace

// Overwrites the tree's pointers without freeing them, so a tree already in use must go through
// XmlFreeTree first.
bool XmlStartTree(XmlTree* tree)
{
    *tree = XmlTree{};
    if (!ReserveItems(&tree->nodes, tree->nodeCount, &tree->nodeCapacity, 1)) {
        XmlFreeTree(tree);
        return false;
    }
    const size_t text = Intern(tree, "", 0);
    if (text == kNoBound) {
        XmlFreeTree(tree);
        return false;
    }
    tree->nodes[0] = XmlNode{XmlNodeKind::Document, kXmlNone, kXmlNone, kXmlNone, kXmlNone, text, 0, 0};
    tree->nodeCount = 1;
    return true;
}

void XmlFreeTree(XmlTree* tree)
{
    FreeMemory(tree->nodes);
    FreeMemory(tree->attributes);
    FreeMemory(tree->pool);
    *tree = XmlTree{};
}

uint32_t XmlAppendNode(XmlTree* tree, uint32_t parent, XmlNodeKind kind, const char* text, size_t length)
{
    // Space for the node is reserved before its text is stored, and the count rises only when both
    // worked, so a failure leaves the visible tree unchanged.
    if (parent >= tree->nodeCount || kind == XmlNodeKind::Document ||
        (tree->nodes[parent].kind != XmlNodeKind::Element && tree->nodes[parent].kind != XmlNodeKind::Document) ||
        !ReserveItems(&tree->nodes, tree->nodeCount, &tree->nodeCapacity, 1))
        return kXmlNone;
    const size_t offset = Intern(tree, text, length);
    if (offset == kNoBound)
        return kXmlNone;
    const uint32_t index = tree->nodeCount++;
    // `firstAttribute` is where the next attribute will land: after a root with 2 attributes, its
    // first child starts at 2.
    tree->nodes[index] =
        XmlNode{kind, parent, kXmlNone, kXmlNone, kXmlNone, offset, tree->attributeCount, 0};
    // This reference must be taken after the reservation, which may replace the node array.
    XmlNode& owner = tree->nodes[parent];
    // `lastChild` lets a node be appended without walking its siblings.
    if (owner.lastChild == kXmlNone)
        owner.firstChild = index;
    else
        tree->nodes[owner.lastChild].nextSibling = index;
    owner.lastChild = index;
    return index;
}

bool XmlExtendLastText(XmlTree* tree, uint32_t node, const char* text, size_t length)
{
    // Only the last node may grow, since the text of a later one would follow it in the pool. For
    // kXmlNone the sum wraps to 0, which a started tree's count never equals.
    if (node + 1 != tree->nodeCount || tree->nodes[node].kind != XmlNodeKind::Text || length == kNoBound ||
        !ReserveItems(&tree->pool, tree->poolLength, &tree->poolCapacity, length))
        return false;
    // A text node appended last owns the end of the pool.
    std::memcpy(tree->pool + tree->poolLength - 1, text, length);
    // The new text overwrote the old terminator, so the pool grows by `length` alone: "ab" plus
    // "cd" goes from 3 bytes to 5, with the new zero at index 4.
    tree->poolLength += length;
    tree->pool[tree->poolLength - 1] = '\0';
    return true;
}

bool XmlAppendAttribute(XmlTree* tree, uint32_t element, const char* name, size_t nameLength, const char* value,
                        size_t valueLength)
{
    // An attribute added to an earlier element would fall outside its contiguous range, so only
    // the last node is accepted.
    if (element + 1 != tree->nodeCount || tree->nodes[element].kind != XmlNodeKind::Element ||
        !ReserveItems(&tree->attributes, tree->attributeCount, &tree->attributeCapacity, 1))
        return false;
    const size_t nameOffset = Intern(tree, name, nameLength);
    // If only the value fails, the name's bytes stay in the pool, but no attribute refers to them.
    const size_t valueOffset = nameOffset == kNoBound ? kNoBound : Intern(tree, value, valueLength);
    if (valueOffset == kNoBound)
        return false;
    tree->attributes[tree->attributeCount++] = XmlAttribute{nameOffset, valueOffset};
    ++tree->nodes[element].attributeCount;
    return true;
}

const char* XmlText(const XmlTree& tree, uint32_t node)
{
    // The pointer leads into the pool, so it may become invalid when more text is added to the
    // tree.
    return node < tree.nodeCount ? tree.pool + tree.nodes[node].text : nullptr;
}

bool XmlIsElement(const XmlTree& tree, uint32_t node, const char* name)
{
    return node < tree.nodeCount && tree.nodes[node].kind == XmlNodeKind::Element && NameIs(tree, node, name);
}

uint32_t XmlFirstChildElement(const XmlTree& tree, uint32_t node, const char* name)
{
    return node < tree.nodeCount ? ElementFrom(tree, tree.nodes[node].firstChild, name) : kXmlNone;
}

uint32_t XmlNextSiblingElement(const XmlTree& tree, uint32_t node, const char* name)
{
    // Starts behind `node`, so passing each result back in visits the matching siblings one by one
    // and ends with kXmlNone.
    return node < tree.nodeCount ? ElementFrom(tree, tree.nodes[node].nextSibling, name) : kXmlNone;
}

const char* XmlAttributeValue(const XmlTree& tree, uint32_t element, const char* name)
{
    if (!XmlIsElement(tree, element))
        return nullptr;
    const XmlNode& node = tree.nodes[element];
    // With duplicate names the first in document order wins.
    for (uint32_t i = 0; i < node.attributeCount; ++i) {
        const XmlAttribute& attribute = tree.attributes[node.firstAttribute + i];
        if (std::strcmp(tree.pool + attribute.name, name) == 0)
            return tree.pool + attribute.value;
    }
    return nullptr;
}

const char* XmlElementText(const XmlTree& tree, uint32_t element)
{
    if (!XmlIsElement(tree, element))
        return nullptr;
    // Only the first child counts: "<a>x<b/>y</a>" gives "x", and a leading comment or element
    // gives null.
    const uint32_t child = tree.nodes[element].firstChild;
    if (child == kXmlNone ||
        (tree.nodes[child].kind != XmlNodeKind::Text && tree.nodes[child].kind != XmlNodeKind::CData))
        return nullptr;
    return tree.pool + tree.nodes[child].text;
}

}  // namespace validation
