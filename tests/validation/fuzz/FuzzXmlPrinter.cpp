// Differential check of the list printer: the input parsed by tinyxml2 (entities processed, white
// space preserved), our tree built from that parse, and every element printed both by our
// printer and by tinyxml2's own non-compact printer at depth 0: the bytes must be equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "validation/core/XmlPrinter.h"
#include "validation/core/XmlTree.h"

using namespace validation;

namespace {

uint32_t AppendCopy(XmlTree* tree, uint32_t parent, const tinyxml2::XMLNode* node)
{
    if (const tinyxml2::XMLElement* element = node->ToElement()) {
        uint32_t index =
            XmlAppendNode(tree, parent, XmlNodeKind::Element, element->Name(), std::strlen(element->Name()));
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a && index != kXmlNone; a = a->Next()) {
            if (!XmlAppendAttribute(tree, index, a->Name(), std::strlen(a->Name()), a->Value(),
                                    std::strlen(a->Value())))
                std::abort();
        }
        return index;
    }
    XmlNodeKind kind;
    if (const tinyxml2::XMLText* text = node->ToText())
        kind = text->CData() ? XmlNodeKind::CData : XmlNodeKind::Text;
    else if (node->ToComment())
        kind = XmlNodeKind::Comment;
    else if (node->ToDeclaration())
        kind = XmlNodeKind::Declaration;
    else
        return kXmlNone;
    return XmlAppendNode(tree, parent, kind, node->Value(), std::strlen(node->Value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;

    XmlTree tree;
    if (!XmlStartTree(&tree))
        std::abort();
    // Iterative copy: each pending pair is (tinyxml2 node, our parent index).
    std::vector<std::pair<const tinyxml2::XMLNode*, uint32_t>> pending;
    std::vector<std::pair<const tinyxml2::XMLElement*, uint32_t>> elements;
    for (const tinyxml2::XMLNode* child = document.LastChild(); child; child = child->PreviousSibling())
        pending.emplace_back(child, kXmlDocument);
    while (!pending.empty()) {
        auto [node, parent] = pending.back();
        pending.pop_back();
        if (node->ToUnknown()) {
            // Unknown nodes (<!...>) are refused by the list reader.
            XmlFreeTree(&tree);
            return 0;
        }
        uint32_t index = AppendCopy(&tree, parent, node);
        if (index == kXmlNone)
            std::abort();
        if (const tinyxml2::XMLElement* element = node->ToElement()) {
            elements.emplace_back(element, index);
            for (const tinyxml2::XMLNode* child = node->LastChild(); child; child = child->PreviousSibling())
                pending.emplace_back(child, index);
        }
    }

    for (auto [element, index] : elements) {
        tinyxml2::XMLPrinter theirs(nullptr, false, 0);
        element->Accept(&theirs);
        XmlPrintBuffer ours;
        if (!XmlPrintElement(tree, index, &ours))
            std::abort();
        const size_t theirLength = static_cast<size_t>(theirs.CStrSize() - 1);
        if (ours.length != theirLength || std::memcmp(ours.text, theirs.CStr(), theirLength) != 0)
            std::abort();
        XmlFreePrintBuffer(&ours);
    }
    XmlFreeTree(&tree);
    return 0;
}
