/*
 * Serializes one element and everything below it into a growing text buffer. XmlPrintElement walks
 * the tree, Enter turns each node reached into a Printer call, and the walk itself closes an
 * element once its children are done. Printer keeps the layout state between calls: whether a
 * start tag is still open, how deep it is and whether text has switched indentation off. A failed
 * write is remembered rather than returned, so the walk runs to its end and the result is judged
 * there.
 */
#include "validation/core/XmlPrinter.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/HeapArray.h"

namespace validation {
namespace {

// Calls must come in document order: OpenElement, then its attributes, then its content, then
// CloseElement. The output buffer belongs to the caller and must outlive the printer.
class Printer {
public:
    explicit Printer(XmlPrintBuffer* out) : out_(out) {}

    bool Failed() const { return failed_; }

    void OpenElement(const char* name)
    {
        SealElementIfJustOpened();
        if (textDepth_ < 0 && !firstElement_)
            NewLineAndIndent(depth_);
        Write("<");
        Write(name);
        // The start tag stays without its ">" so that attributes can still follow and CloseElement
        // can choose "/>". The first content seals it.
        elementJustOpened_ = true;
        firstElement_ = false;
        ++depth_;
    }

    void Attribute(const char* name, const char* value)
    {
        Write(" ");
        Write(name);
        Write("=\"");
        WriteEscaped(value, true);
        Write("\"");
    }

    void CloseElement(const char* name)
    {
        // Lowered first, so that the closing tag is indented like its start tag, which was written
        // before the depth was raised.
        --depth_;
        // Still open means that no content came. An empty text node does seal the tag, so it gives
        // "<a></a>" and not "<a/>".
        if (elementJustOpened_) {
            Write("/>");
        } else {
            if (textDepth_ < 0)
                NewLineAndIndent(depth_);
            Write("</");
            Write(name);
            Write(">");
        }
        // Only the element that set `textDepth_` clears it. In "<a>x<b/></a>" the text sets 0;
        // closing b brings the depth to 1 and changes nothing, closing a brings it to 0 and resets
        // to -1.
        if (textDepth_ == depth_)
            textDepth_ = -1;
        if (depth_ == 0)
            Write("\n");
        // After a child's "/>" this keeps the parent from being taken for an empty element in
        // turn.
        elementJustOpened_ = false;
    }

    void Text(const char* text, bool cdata)
    {
        // Inside an element that holds text nothing more is indented, up to its closing tag.
        textDepth_ = depth_ - 1;
        SealElementIfJustOpened();
        // CDATA content goes out unescaped, since entities are not interpreted inside such a
        // section.
        if (cdata) {
            Write("<![CDATA[");
            Write(text);
            Write("]]>");
        } else {
            WriteEscaped(text, false);
        }
    }

    void Markup(const char* open, const char* text, const char* close)
    {
        SealElementIfJustOpened();
        if (textDepth_ < 0 && !firstElement_)
            NewLineAndIndent(depth_);
        firstElement_ = false;
        Write(open);
        Write(text);
        Write(close);
    }

private:
    void SealElementIfJustOpened()
    {
        if (elementJustOpened_) {
            elementJustOpened_ = false;
            Write(">");
        }
    }

    void NewLineAndIndent(long depth)
    {
        Write("\n");
        for (long i = 0; i < depth; ++i)
            Write("    ");
    }

    // Attribute values escape all five entities, text only the three that markup needs.
    void WriteEscaped(const char* text, bool attribute)
    {
        // Stretches without special characters are copied in one piece: "a<b" is written as "a",
        // "&lt;" and "b". `run` marks the first character not yet written.
        const char* run = text;
        for (const char* p = text; *p; ++p) {
            const char* entity = nullptr;
            switch (*p) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = attribute ? "&quot;" : nullptr; break;
            case '\'': entity = attribute ? "&apos;" : nullptr; break;
            default: break;
            }
            if (entity) {
                Write(run, static_cast<size_t>(p - run));
                Write(entity);
                run = p + 1;
            }
        }
        Write(run);
    }

    void Write(const char* text) { Write(text, std::strlen(text)); }

    void Write(const char* text, size_t length)
    {
        // After one failure all later writes do nothing, so the buffer never holds text with a gap
        // in the middle.
        if (failed_ || length == 0)
            return;
        // One more for the terminating zero.
        if (length == kNoBound || !ReserveItems(&out_->text, out_->length, &out_->capacity, length + 1)) {
            failed_ = true;
            return;
        }
        std::memcpy(out_->text + out_->length, text, length);
        // The length leaves out the terminator, so the next write starts on top of it.
        out_->length += length;
        out_->text[out_->length] = '\0';
    }

    XmlPrintBuffer* out_;
    bool failed_ = false;
    bool elementJustOpened_ = false;
    // Keeps the line feed away from the very start of the output.
    bool firstElement_ = true;
    long depth_ = 0;
    // The depth of the element whose text switched indentation off, or -1 while indentation is on.
    long textDepth_ = -1;
};

// Writes what stands before a node's children. An element is left open here; XmlPrintElement
// closes it after the last child.
void Enter(const XmlTree& tree, uint32_t index, Printer* printer)
{
    const XmlNode& node = tree.nodes[index];
    const char* text = tree.pool + node.text;
    switch (node.kind) {
    case XmlNodeKind::Element:
        printer->OpenElement(text);
        for (uint32_t i = 0; i < node.attributeCount; ++i) {
            const XmlAttribute& attribute = tree.attributes[node.firstAttribute + i];
            printer->Attribute(tree.pool + attribute.name, tree.pool + attribute.value);
        }
        break;
    case XmlNodeKind::Text: printer->Text(text, false); break;
    case XmlNodeKind::CData: printer->Text(text, true); break;
    case XmlNodeKind::Comment: printer->Markup("<!--", text, "-->"); break;
    case XmlNodeKind::Declaration: printer->Markup("<?", text, "?>"); break;
    case XmlNodeKind::Document: break;
    }
}

}  // namespace

bool XmlPrintElement(const XmlTree& tree, uint32_t element, XmlPrintBuffer* out)
{
    // Frees what an earlier print left, so `out` must be default-initialized or come from a
    // previous call.
    XmlFreePrintBuffer(out);
    if (!XmlIsElement(tree, element))
        return false;
    Printer printer(out);
    // Depth first through the parent links: no recursion and no stack, however deep the tree.
    uint32_t node = element;
    Enter(tree, node, &printer);
    for (;;) {
        if (tree.nodes[node].firstChild != kXmlNone) {
            node = tree.nodes[node].firstChild;
            Enter(tree, node, &printer);
            continue;
        }
        for (;;) {
            // Reached when the node has no children or all of them have been printed, so each
            // element is closed exactly once.
            if (tree.nodes[node].kind == XmlNodeKind::Element)
                printer.CloseElement(tree.pool + tree.nodes[node].text);
            // Tested before the sibling step, otherwise the siblings of the starting element would
            // be printed too.
            if (node == element) {
                if (printer.Failed())
                    XmlFreePrintBuffer(out);
                return !printer.Failed();
            }
            if (tree.nodes[node].nextSibling != kXmlNone) {
                node = tree.nodes[node].nextSibling;
                Enter(tree, node, &printer);
                break;
            }
            // The last sibling is done, so the parent is complete and the inner loop closes it
            // next.
            node = tree.nodes[node].parent;
        }
    }
}

void XmlFreePrintBuffer(XmlPrintBuffer* buffer)
{
    FreeMemory(buffer->text);
    *buffer = XmlPrintBuffer{};
}

}  // namespace validation
