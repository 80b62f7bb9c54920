// A host tool of the build machine around Debian's tinyxml2: it prints test documents with
// tinyxml2's own printer (what the library's printer must equal) and seals test certificate lists
// (the digest of their printed "Certificates", the widened "SignedInfo" to sign, the signature).
//   print <in.xml> <out>                  the root element printed, non-compact, depth 0
//   certificates <in.xml> <out>           the digest input of Package's first "Certificates"
//   set-digest <in.xml> <hex> <out.xml> <signedinfo.bin>
//   set-signature <in.xml> <signature.der> <out.xml>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <tinyxml2.h>

namespace {

bool Load(tinyxml2::XMLDocument* document, const char* path)
{
    if (document->LoadFile(path) == tinyxml2::XML_SUCCESS)
        return true;
    std::fprintf(stderr, "%s: %s\n", path, document->ErrorStr());
    return false;
}

std::string Printed(const tinyxml2::XMLElement* element)
{
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    element->Accept(&printer);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

// UTF-16LE, one unit per byte, a byte above 0x7F as 0xFFFF; optionally without white space.
std::string Widened(const std::string& text, bool dropWhiteSpace)
{
    std::string out;
    for (unsigned char c : text) {
        if (dropWhiteSpace && (c == ' ' || c == '\t' || c == '\n' || c == '\r'))
            continue;
        out.push_back(c > 0x7F ? '\xFF' : static_cast<char>(c));
        out.push_back(c > 0x7F ? '\xFF' : '\0');
    }
    return out;
}

bool Write(const char* path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string Base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[v & 63] : '=');
    }
    return out;
}

tinyxml2::XMLElement* Path(tinyxml2::XMLDocument* document, const char* const* names)
{
    tinyxml2::XMLElement* element = document->RootElement();
    for (; element && *names; ++names)
        element = element->FirstChildElement(*names);
    return element;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: see the head of CertificateListTool.cpp\n");
        return 2;
    }
    const std::string verb = argv[1];
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (!Load(&document, argv[2]))
        return 1;
    static const char* const certificates[] = {"Certificates", nullptr};
    static const char* const digest[] = {"Signature", "SignedInfo", "Reference", "DigestValue", nullptr};
    static const char* const signedInfo[] = {"Signature", "SignedInfo", nullptr};
    static const char* const signature[] = {"Signature", "SignatureValue", nullptr};
    if (verb == "print" && document.RootElement())
        return Write(argv[3], Printed(document.RootElement())) ? 0 : 1;
    if (verb == "certificates" && Path(&document, certificates))
        return Write(argv[3], Widened(Printed(Path(&document, certificates)), true)) ? 0 : 1;
    if (verb == "set-digest" && argc == 6 && Path(&document, digest)) {
        Path(&document, digest)->SetAttribute("sha256", argv[3]);
        if (document.SaveFile(argv[4]) != tinyxml2::XML_SUCCESS)
            return 1;
        return Write(argv[5], Widened(Printed(Path(&document, signedInfo)), false)) ? 0 : 1;
    }
    if (verb == "set-signature" && argc == 5 && Path(&document, signature)) {
        std::ifstream in(argv[3], std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Path(&document, signature)->SetText(Base64(der).c_str());
        return document.SaveFile(argv[4]) == tinyxml2::XML_SUCCESS ? 0 : 1;
    }
    std::fprintf(stderr, "%s: cannot %s\n", argv[2], verb.c_str());
    return 1;
}
