// Prints an element of an XmlTree exactly as tinyxml2's printer does in its non-compact form,
// started at depth 0: four blanks per level before every element, comment and declaration that
// does not follow text, "/>" for an element without children, a line feed after the outermost
// closing tag, and the entities of attribute values ("&<>\"'") and of text ("&<>") written out.
// The signed certificate list's digest and signature are defined over this form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "validation/core/XmlTree.h"

namespace validation {

struct XmlPrintBuffer {
    char* text = nullptr;  // NUL-terminated once anything was printed
    size_t length = 0;
    size_t capacity = 0;
};

// False without memory (the buffer is freed then) or when `element` is no element.
bool XmlPrintElement(const XmlTree& tree, uint32_t element, XmlPrintBuffer* out);
void XmlFreePrintBuffer(XmlPrintBuffer* buffer);

}  // namespace validation
