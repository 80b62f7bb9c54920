#include "validation/platform/XmlDocumentReader.h"

#include <xmllite.h>

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/HeapArray.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"

namespace validation {
namespace {

// The document's bytes as a stream XmlLite reads, followed by one line feed: a document that ends
// inside the name of a processing instruction stops Wine's reader with an assertion, and white
// space after the root element changes nothing. It lives on the reader function's stack.
class MemoryStream final : public IStream {
public:
    MemoryStream(const char* data, size_t length) : data_(data), length_(length) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&references_)); }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override
    {
        const size_t left = length_ - position_;
        ULONG count = left < size ? static_cast<ULONG>(left) : size;
        if (count != 0)
            std::memcpy(buffer, data_ + position_, count);
        position_ += count;
        if (count < size && !endSent_) {
            static_cast<char*>(buffer)[count++] = '\n';
            endSent_ = true;
        }
        if (read)
            *read = count;
        return count == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    const char* data_;
    size_t length_;
    size_t position_ = 0;
    bool endSent_ = false;
    LONG references_ = 1;
};

// UTF-8 conversions of the reader's UTF-16 values, into one reused buffer.
class Utf8Buffer {
public:
    ~Utf8Buffer() { FreeMemory(text_); }

    // False for text that is not valid UTF-16 or without memory; `append` keeps what is there.
    bool Convert(const wchar_t* text, UINT length, bool append = false)
    {
        if (!append)
            length_ = 0;
        if (length == 0)
            return true;
        if (length > 0x10000000)
            return false;
        const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr,
                                               0, nullptr, nullptr);
        if (needed <= 0 || !ReserveItems(&text_, length_, &capacity_, static_cast<size_t>(needed)))
            return false;
        const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                                                text_ + length_, needed, nullptr, nullptr);
        if (written != needed)
            return false;
        length_ += static_cast<size_t>(needed);
        return true;
    }
    void Clear() { length_ = 0; }
    const char* Text() const { return text_ ? text_ : ""; }
    size_t Length() const { return length_; }

private:
    char* text_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

template <typename T>
struct ComRelease {
    T* pointer = nullptr;
    ~ComRelease()
    {
        if (pointer)
            pointer->Release();
    }
};

class TreeBuilder {
public:
    TreeBuilder(IXmlReader* reader, XmlTree* tree) : reader_(reader), tree_(tree) {}

    // Every node the reader hands over takes at least one byte of the document, and no element
    // more than two nodes; a reader that goes on past that is stuck, as Wine's is at the end of a
    // document cut inside text (an empty text node, again and again).
    DWORD Run(size_t length)
    {
        const size_t maxReads = length < (kNoBound - 16) / 2 ? 2 * length + 16 : kNoBound;
        XmlNodeType type;
        HRESULT hr;
        size_t reads = 0;
        while ((hr = reader_->Read(&type)) == S_OK) {
            if (++reads > maxReads) {
                Trace(TraceLevel::Warning, L"XML document refused: the reader does not end");
                return ERROR_INVALID_DATA;
            }
            const DWORD code = Take(type);
            if (code != ERROR_SUCCESS)
                return code;
        }
        if (FAILED(hr)) {
            Trace(TraceLevel::Warning, L"XML document refused (0x%08x)", static_cast<unsigned>(hr));
            return ERROR_INVALID_DATA;
        }
        return ERROR_SUCCESS;
    }

private:
    DWORD Take(XmlNodeType type)
    {
        if (type != XmlNodeType_Text && type != XmlNodeType_Whitespace) {
            // Markup ends a run of text.
            text_ = kXmlNone;
            pending_.Clear();
        }
        switch (type) {
        case XmlNodeType_Element: return OpenElement();
        case XmlNodeType_EndElement:
            parent_ = tree_->nodes[parent_].parent;
            --depth_;
            return ERROR_SUCCESS;
        case XmlNodeType_Text:
        case XmlNodeType_Whitespace: return AddText(type == XmlNodeType_Whitespace);
        case XmlNodeType_CDATA: return AddValue(XmlNodeKind::CData);
        case XmlNodeType_Comment: return AddValue(XmlNodeKind::Comment);
        case XmlNodeType_ProcessingInstruction:
            // tinyxml2 reads no processing instruction inside an element, and outside the root
            // element nothing is ever printed.
            return parent_ == kXmlDocument ? ERROR_SUCCESS : ERROR_INVALID_DATA;
        case XmlNodeType_XmlDeclaration: return ERROR_SUCCESS;
        default:
            Trace(TraceLevel::Warning, L"XML document refused: node type %d", static_cast<int>(type));
            return ERROR_INVALID_DATA;
        }
    }

    DWORD OpenElement()
    {
        const wchar_t* name = nullptr;
        UINT length = 0;
        if (FAILED(reader_->GetQualifiedName(&name, &length)) || !utf8_.Convert(name, length))
            return ERROR_INVALID_DATA;
        const bool empty = reader_->IsEmptyElement() != FALSE;
        const uint32_t element = XmlAppendNode(tree_, parent_, XmlNodeKind::Element, utf8_.Text(), utf8_.Length());
        if (element == kXmlNone)
            return ERROR_NOT_ENOUGH_MEMORY;
        HRESULT hr = reader_->MoveToFirstAttribute();
        for (; hr == S_OK; hr = reader_->MoveToNextAttribute()) {
            const wchar_t* value = nullptr;
            UINT valueLength = 0;
            if (FAILED(reader_->GetQualifiedName(&name, &length)) || !utf8_.Convert(name, length) ||
                FAILED(reader_->GetValue(&value, &valueLength)) || !value_.Convert(value, valueLength))
                return ERROR_INVALID_DATA;
            if (!XmlAppendAttribute(tree_, element, utf8_.Text(), utf8_.Length(), value_.Text(), value_.Length()))
                return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (FAILED(hr))
            return ERROR_INVALID_DATA;
        reader_->MoveToElement();
        if (!empty) {
            if (++depth_ > kXmlMaxOpenDepth)
                return ERROR_INVALID_DATA;
            parent_ = element;
        }
        return ERROR_SUCCESS;
    }

    // Pieces of one run of text (the reader may hand a run over in several) become one node; a
    // run of white space alone between markup is not kept.
    DWORD AddText(bool whiteSpace)
    {
        const wchar_t* value = nullptr;
        UINT length = 0;
        // No document holds an empty run of text.
        if (FAILED(reader_->GetValue(&value, &length)) || length == 0 || !utf8_.Convert(value, length))
            return ERROR_INVALID_DATA;
        if (text_ != kXmlNone) {
            return XmlExtendLastText(tree_, text_, utf8_.Text(), utf8_.Length()) ? ERROR_SUCCESS
                                                                                   : ERROR_NOT_ENOUGH_MEMORY;
        }
        if (whiteSpace) {
            // Kept aside until text follows it.
            return pending_.Convert(value, length, true) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
        }
        text_ = XmlAppendNode(tree_, parent_, XmlNodeKind::Text, pending_.Text(), pending_.Length());
        pending_.Clear();
        if (text_ == kXmlNone || !XmlExtendLastText(tree_, text_, utf8_.Text(), utf8_.Length()))
            return ERROR_NOT_ENOUGH_MEMORY;
        return ERROR_SUCCESS;
    }

    DWORD AddValue(XmlNodeKind kind)
    {
        const wchar_t* value = nullptr;
        UINT length = 0;
        if (FAILED(reader_->GetValue(&value, &length)) || !utf8_.Convert(value, length))
            return ERROR_INVALID_DATA;
        return XmlAppendNode(tree_, parent_, kind, utf8_.Text(), utf8_.Length()) == kXmlNone ? ERROR_NOT_ENOUGH_MEMORY
                                                                                              : ERROR_SUCCESS;
    }

    IXmlReader* reader_;
    XmlTree* tree_;
    uint32_t parent_ = kXmlDocument;
    uint32_t text_ = kXmlNone;  // the text node a following piece extends
    unsigned depth_ = 0;
    Utf8Buffer utf8_;
    Utf8Buffer value_;
    Utf8Buffer pending_;
};

}  // namespace

DWORD ReadXmlDocument(const char* text, size_t length, XmlTree* tree)
{
    *tree = XmlTree{};
    if (!text)
        return ERROR_INVALID_PARAMETER;
    XmlLiteApi& api = XmlLite();
    if (!api.CreateXmlReader && !api.Load())
        return ERROR_INVALID_DATA;
    // Made before the reader, so that it outlives the reader on every way out, the reader's
    // release of its input included.
    MemoryStream stream(text, length);
    ComRelease<IXmlReader> reader;
    HRESULT hr = api.CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.pointer), nullptr);
    if (FAILED(hr)) {
        Trace(TraceLevel::Error, L"CreateXmlReader failed (0x%08x)", static_cast<unsigned>(hr));
        return hr == E_OUTOFMEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA;
    }
    // Prohibit is XmlLite's default; it is set all the same, since no list carries a DTD and an
    // expanded entity could make a small document large.
    if (FAILED(reader.pointer->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
        FAILED(reader.pointer->SetInput(&stream)))
        return ERROR_INVALID_DATA;
    if (!XmlStartTree(tree))
        return ERROR_NOT_ENOUGH_MEMORY;
    DWORD code = TreeBuilder(reader.pointer, tree).Run(length);
    if (code != ERROR_SUCCESS)
        XmlFreeTree(tree);
    return code;
}

}  // namespace validation
