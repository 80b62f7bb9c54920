// The XML reader over XmlLite and the list printer: every printer document read and printed
// equals tinyxml2's own printed form byte for byte, what the reader keeps of entities, CDATA,
// comments, white space and attributes, and the documents it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/XmlPrinter.h"
#include "validation/platform/XmlDocumentReader.h"

namespace validation {
namespace {

struct Document {
    explicit Document(const std::string& text) : code(ReadXmlDocument(text.data(), text.size(), &tree)) {}
    ~Document() { XmlFreeTree(&tree); }

    uint32_t Root() const { return XmlFirstChildElement(tree, kXmlDocument); }
    std::string Printed(uint32_t element) const
    {
        XmlPrintBuffer out;
        if (!XmlPrintElement(tree, element, &out))
            return "(not printed)";
        std::string text(out.text, out.length);
        XmlFreePrintBuffer(&out);
        return text;
    }
    // The kinds and texts of the element's children, as "kind:text" joined by "|".
    std::string Children(uint32_t element) const
    {
        static const char* const kinds[] = {"document", "element", "text", "cdata", "comment", "declaration"};
        std::string all;
        for (uint32_t c = tree.nodes[element].firstChild; c != kXmlNone; c = tree.nodes[c].nextSibling) {
            if (!all.empty())
                all += "|";
            all += kinds[static_cast<int>(tree.nodes[c].kind)];
            all += ":";
            all += XmlText(tree, c);
        }
        return all;
    }
    std::string Attributes(uint32_t element) const
    {
        std::string all;
        const XmlNode& node = tree.nodes[element];
        for (uint32_t i = 0; i < node.attributeCount; ++i) {
            const XmlAttribute& a = tree.attributes[node.firstAttribute + i];
            all += std::string(tree.pool + a.name) + "=" + (tree.pool + a.value) + ";";
        }
        return all;
    }

    XmlTree tree;
    DWORD code;
};

TEST(XmlDocumentReaderTest, PrintsEveryDocumentAsTinyxml2Does)
{
    const std::filesystem::path folder = testing::CertificateListsFolder();
    unsigned compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder / L"documents")) {
        SCOPED_TRACE(entry.path().filename().string());
        testing::Bytes source = testing::ReadWholeFile(entry.path().wstring());
        testing::Bytes expected = testing::ReadWholeFile(
            (folder / L"printed" / entry.path().filename().replace_extension(L".printed")).wstring());
        ASSERT_FALSE(expected.empty());
        Document document(std::string(source.begin(), source.end()));
        ASSERT_EQ(document.code, 0u);
        EXPECT_EQ(document.Printed(document.Root()), std::string(expected.begin(), expected.end()));
        ++compared;
    }
    EXPECT_GE(compared, 9u);
}

struct Kept {
    const char* name;
    const char* xml;
    const char* children;    // of the root element
    const char* attributes;  // of the root element
};

// What XmlLite hands over and the tree keeps; each row but one is also what tinyxml2 keeps.
const Kept kKept[] = {
    {"predefined entities", "<r a=\"&lt;&amp;&quot;&apos;&gt;\">&lt;&amp;&gt;&quot;&apos;</r>", "text:<&>\"'",
     "a=<&\"'>;"},
    {"character entities", "<r a=\"&#65;\">&#65;&#x42;&#x263A;</r>", "text:AB\xE2\x98\xBA", "a=A;"},
    {"CDATA kept apart", "<r>a<![CDATA[<x>&amp;]]>b</r>", "text:a|cdata:<x>&amp;|text:b", ""},
    {"comments", "<r><!-- one --><!--two--></r>", "comment: one |comment:two", ""},
    {"white space alone between elements", "<r>\n  <a/>\n\t<b></b>  </r>", "element:a|element:b", ""},
    {"white space before text", "<r>\n  text  </r>", "text:\n  text  ", ""},
    {"white space written as a reference", "<r><a/>&#32;<b/></r>", "element:a|text: |element:b", ""},
    {"line ends in text", "<r>a\r\nb\rc</r>", "text:a\nb\nc", ""},
    // XmlLite normalizes attribute values as XML asks; tinyxml2 keeps a tab or line feed there.
    // Only names can hold either, and the digest removes white space before hashing.
    {"white space in attribute values", "<r a=\"p\tq\nr\"/>", "", "a=p q r;"},
    {"attribute order", "<r z=\"1\" a=\"2\" m=\"3\"/>", "", "z=1;a=2;m=3;"},
    {"namespace declarations as attributes", "<r xmlns=\"urn:x\" xmlns:p=\"urn:p\" p:a=\"1\"/>", "",
     "xmlns=urn:x;xmlns:p=urn:p;p:a=1;"},
    {"prefixed names", "<p:r xmlns:p=\"urn:p\"><p:c/></p:r>", "element:p:c", "xmlns:p=urn:p;"},
};

TEST(XmlDocumentReaderTest, KeepsWhatTheListPrinterNeeds)
{
    for (const Kept& row : kKept) {
        SCOPED_TRACE(row.name);
        Document document(row.xml);
        ASSERT_EQ(document.code, 0u);
        EXPECT_EQ(document.Children(document.Root()), row.children);
        EXPECT_EQ(document.Attributes(document.Root()), row.attributes);
    }
}

struct Refused {
    const char* name;
    std::string xml;
};

TEST(XmlDocumentReaderTest, RefusesWhatNoListHolds)
{
    std::string deep;
    for (unsigned i = 0; i <= kXmlMaxOpenDepth; ++i)
        deep += "<n>";
    for (unsigned i = 0; i <= kXmlMaxOpenDepth; ++i)
        deep += "</n>";
    const Refused rows[] = {
        {"internal DTD", "<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>&e;</r>"},
        {"external DTD", "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>"},
        {"processing instruction inside an element", "<r><?target data?></r>"},
        {"nesting deeper than tinyxml2 reads", deep},
        {"unclosed element", "<r><a></r>"},
        {"two roots", "<r/><s/>"},
        {"empty text", ""},
        {"cut inside text", "<r><a>text"},
        {"cut inside an attribute", "<r a=\"va"},
        {"cut inside a processing instruction's name", "<?xm"},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        Document document(row.xml);
        EXPECT_EQ(document.code, static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(document.tree.nodes, nullptr);
    }
}

// Windows' XmlLite refuses an entity no one declared; Wine's keeps it as written, which is what
// tinyxml2 keeps too. Either way nothing is expanded.
TEST(XmlDocumentReaderTest, AnUndeclaredEntityIsRefusedOrKeptAsWritten)
{
    Document document("<r>x&e;y</r>");
    if (document.code == 0)
        EXPECT_EQ(document.Children(document.Root()), "text:x&e;y");
    else
        EXPECT_EQ(document.code, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(XmlDocumentReaderTest, ReadsNestingUpToTheLimitAndLongTexts)
{
    std::string deep;
    for (unsigned i = 0; i < kXmlMaxOpenDepth; ++i)
        deep += "<n>";
    deep += "<leaf/>";
    for (unsigned i = 0; i < kXmlMaxOpenDepth; ++i)
        deep += "</n>";
    EXPECT_EQ(Document(deep).code, 0u);

    // Many megabytes of text come out as one text node of exactly that length.
    const std::string body(8 << 20, 'A');
    Document large("<r>" + body + "</r>");
    ASSERT_EQ(large.code, 0u);
    const uint32_t text = large.tree.nodes[large.Root()].firstChild;
    ASSERT_NE(text, kXmlNone);
    EXPECT_EQ(large.tree.nodes[text].nextSibling, kXmlNone);
    EXPECT_EQ(std::string(XmlText(large.tree, text)).size(), body.size());
}

}  // namespace
}  // namespace validation
