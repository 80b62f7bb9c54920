// Reads an XML document with XmlLite (bound at run time) into an XmlTree that keeps what the
// certificate list's printer needs: elements with attributes in order, text with its white space
// (white space that stands alone between markup is dropped, as tinyxml2 drops it), CDATA and
// comments, all as UTF-8. A document type declaration is refused, so no entity a document
// declares is ever expanded.
#pragma once

#include <windows.h>

#include <cstddef>

#include "validation/core/XmlTree.h"

namespace validation {

// Elements with end tags nested deeper than this are refused, as tinyxml2 refuses them.
constexpr unsigned kXmlMaxOpenDepth = 98;

// 0 with the tree built (freed by the caller); ERROR_INVALID_DATA (13) when the text is not a
// well-formed document, holds a DTD or a processing instruction inside an element, nests too
// deep, or XmlLite cannot be had; ERROR_NOT_ENOUGH_MEMORY (8).
DWORD ReadXmlDocument(const char* text, size_t length, XmlTree* tree);

}  // namespace validation
