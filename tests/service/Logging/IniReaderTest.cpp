// The INI readers on real files: the line parser, scrambled pairs written and reloaded, the stored
// pair format, and pairs that were damaged or edited by hand.
#include "Logging/IniReader.h"

#include "Logging/ObfuscatedIniPair.h"
#include "Logging/ObfuscationCipher.h"
#include "ScratchPlaces.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Ostrel::CObfuscatedIniReader;
using ostrel_test::ScratchFolder;

namespace {

using Bytes = std::vector<unsigned char>;
using Section = std::map<std::wstring, std::wstring>;

std::string Narrow(const std::wstring& path) {
    // With a length of -1 the conversion includes the terminator, so this first call returns the
    // full size needed: 6 bytes for "a.ini". The second call fills the buffer.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    // Drops the terminator that was counted above; left in, it would be part of the string's
    // length and so of the path.
    out.resize(static_cast<std::size_t>(bytes - 1));
    return out;
}

// Binary mode keeps "\r\n" exactly as given, and opening for output replaces any earlier content.
// The stream closes when the function returns, so a reader can load the file right after the call.
void WriteFile(const std::wstring& path, const std::string& content) {
    std::ofstream out(Narrow(path), std::ios::binary);
    out << content;
}

std::string ReadFile(const std::wstring& path) {
    std::ifstream in(Narrow(path), std::ios::binary);
    std::stringstream text;
    // Copies the bytes untranslated, so line ends stay "\r\n". A file that is missing or empty
    // gives an empty string.
    text << in.rdbuf();
    return text.str();
}

// The "key=value" lines of a file, in order.
std::vector<std::pair<std::string, std::string>> Lines(const std::wstring& path) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // The file was read in binary, so getline leaves the carriage return at the end of each
        // line; without this step it would end up in the values and their lengths.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splits at the first equals sign, so "a=b=c" becomes "a" and "b=c". A line without one,
        // such as a section header, is kept whole with an empty value.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            lines.emplace_back(line, "");
        } else {
            lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return lines;
}

// Returns the value of the first line with exactly this key, whatever section it is in, or an
// empty string when there is none. Keys used with it should therefore be unique in the file.
std::string LineValue(const std::wstring& path, const std::string& key) {
    for (const auto& [k, v] : Lines(path)) {
        if (k == key) return v;
    }
    return {};
}

Bytes FromHex(const std::string& text) {
    Bytes out;
    // Two digits make one byte, and the bound skips a lone last digit: "0A1" gives the single byte
    // 10. stoi throws when a pair does not start with a hexadecimal digit.
    for (std::size_t k = 0; k + 1 < text.size(); k += 2) out.push_back(std::stoi(text.substr(k, 2), nullptr, 16));
    return out;
}

// Replaces the first `from` in the file with `to`.
void EditFile(const std::wstring& path, const std::string& from, const std::string& to) {
    std::string text = ReadFile(path);
    const std::size_t at = text.find(from);
    // A failed ASSERT returns from this helper only: the file stays as it was and the calling test
    // runs on.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(path, text);
}

TEST(IniReader, WrittenIntegerPairHasTheStoredFormat) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"log.ini");
    CObfuscatedIniReader writer;
    EXPECT_FALSE(writer.Load(path)) << "the file does not exist yet";
    // The failed Load still recorded the path, and this write creates the file there.
    ASSERT_TRUE(writer.WriteInt(L"Config", L"LastLogIdx", 7));
    int value = 0;
    // The writer answers from its own state, without another Load after the write.
    EXPECT_TRUE(writer.GetInt(L"Config", L"LastLogIdx", value));
    EXPECT_EQ(value, 7);

    const auto lines = Lines(path);
    // One integer takes three lines: the section, the header under the key with a leading
    // underscore, then the data under the key itself.
    ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
    EXPECT_EQ(lines[0].first, "[Config]");
    EXPECT_EQ(lines[1].first, "_LastLogIdx");
    EXPECT_EQ(lines[2].first, "LastLogIdx");
    const std::string headerText = lines[1].second;
    const std::string dataText = lines[2].second;
    // The header is 36 bytes, so 72 digits plus 2 for the checksum make 74. The data of an integer
    // is 4 bytes, so 8 plus 2 make 10.
    ASSERT_EQ(headerText.size(), 74u);
    EXPECT_EQ(headerText.substr(0, 8), "54565247");
    ASSERT_EQ(dataText.size(), 10u);

    // Each block ends with the checksum of its bytes, as the profile functions write it.
    for (const std::string& text : {headerText, dataText}) {
        const Bytes bytes = FromHex(text);
        unsigned sum = 0;
        // The loop stops before the last byte, which is the checksum itself. Only the low eight
        // bits of the sum count: bytes FF and 02 add up to 257, which gives the checksum 01.
        for (std::size_t k = 0; k + 1 < bytes.size(); ++k) sum += bytes[k];
        EXPECT_EQ(bytes.back(), sum % 256) << text;
    }
    // Cuts off the two checksum digits, so that only the 36 header bytes and the 4 data bytes
    // remain.
    const Bytes header = FromHex(headerText.substr(0, 72));
    const Bytes data = FromHex(dataText.substr(0, 8));
    Ostrel::IniPairHeader fields;
    // Copies the bytes over the struct as they are, so the layout of IniPairHeader is the file
    // format: a reordered or resized field would make existing files unreadable.
    std::memcpy(&fields, header.data(), sizeof(fields));
    EXPECT_EQ(std::string(fields.magic, 4), "TVRG");
    EXPECT_EQ(fields.version, 1u);
    EXPECT_EQ(fields.length, 4u);
    EXPECT_EQ(fields.type, 4u);
    EXPECT_EQ(fields.scrambled, 1u);
    unsigned char digest[16];
    // The digest covers the data as stored, which is the scrambled form, so a reader can check it
    // before unscrambling.
    ASSERT_TRUE(Ostrel::Md5(data.data(), data.size(), digest));
    EXPECT_EQ(Bytes(digest, digest + 16), Bytes(fields.digest, fields.digest + 16)) << "MD5 of the data bytes only";
    const std::string_view key = Ostrel::IniObfuscationKey();
    Ostrel::ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(key.data()), 38);
    // The value 7 as four bytes, lowest first. Scrambling it here with the same key must give
    // exactly the bytes in the file.
    const unsigned char seven[4] = {7, 0, 0, 0};
    unsigned char scrambled[4];
    ASSERT_TRUE(cipher.Scramble(seven, scrambled, 4));
    EXPECT_EQ(data, Bytes(scrambled, scrambled + 4));

    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    // Cleared first, so that the 7 checked below can only come from the new reader.
    value = 0;
    EXPECT_TRUE(reader.GetInt(L"Config", L"LastLogIdx", value));
    EXPECT_EQ(value, 7);
    std::wstring text;
    // The one-argument form takes section and key joined by a dot. An integer pair can also be
    // read as text and comes back as its decimal digits.
    EXPECT_TRUE(reader.GetString(L"Config.LastLogIdx", text));
    EXPECT_EQ(text, L"7");
    Section section;
    EXPECT_TRUE(reader.GetSection(L"Config", section));
    EXPECT_EQ(section, (Section{{L"LastLogIdx", L"7"}})) << "the header key is not kept";
}

TEST(IniReader, PairsRoundTrip) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"pairs.ini");
    CObfuscatedIniReader writer;
    writer.Load(path);
    // Chosen for what might break: backslashes, a single character, the separators of the file
    // format itself, and letters outside ASCII that pass through the ANSI code page.
    const std::wstring texts[] = {L"C:\\Logs\\QEL", L"x", L"with = and ; inside", L"Gr\u00f6\u00dfe"};
    for (std::size_t k = 0; k < std::size(texts); ++k) {
        ASSERT_TRUE(writer.WriteString(L"Texts", L"t" + std::to_wstring(k), texts[k])) << k;
    }
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int.
    for (int v : {0, -1, 2147483647, -2147483647 - 1, 42}) {
        ASSERT_TRUE(writer.WriteInt(L"Numbers", L"n" + std::to_wstring(v), v));
    }
    ASSERT_TRUE(writer.WriteInt(L"Numbers", L"n42", 43)) << "rewriting replaces the pair in place";
    // The path has 11 characters, one byte each: 22 digits of data and 2 of checksum make 24.
    EXPECT_EQ(LineValue(path, "t0").size(), 2 * std::string("C:\\Logs\\QEL").size() + 2);
    // Byte 8 is the lowest byte of the length field, which is enough for 11.
    EXPECT_EQ(FromHex(LineValue(path, "_t0"))[8], 11) << "length n: the ANSI bytes without terminator";

    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    for (std::size_t k = 0; k < std::size(texts); ++k) {
        std::wstring text;
        EXPECT_TRUE(reader.GetString(L"Texts", L"t" + std::to_wstring(k), text)) << k;
        EXPECT_EQ(text, texts[k]);
    }
    // 42 is left out because its pair was rewritten with 43; it is checked separately below.
    for (int v : {0, -1, 2147483647, -2147483647 - 1}) {
        // Starts at 1, a value not in the list, so a call that left the output alone would be
        // noticed.
        int read = 1;
        EXPECT_TRUE(reader.GetInt(L"Numbers", L"n" + std::to_wstring(v), read));
        EXPECT_EQ(read, v);
    }
    int read = 0;
    EXPECT_TRUE(reader.GetInt(L"Numbers", L"n42", read));
    EXPECT_EQ(read, 43);
    // A text pair read as a number: the decimal prefix of its text.
    ASSERT_TRUE(writer.WriteString(L"Texts", L"num", L"  -12abc"));
    // The reader works on what it loaded, so it must load again to see a pair written since.
    ASSERT_TRUE(reader.Load(path));
    EXPECT_TRUE(reader.GetInt(L"Texts", L"num", read));
    // Leading spaces are skipped, then the sign and digits are taken up to the "a".
    EXPECT_EQ(read, -12);
    // Pair t1 holds "x", which has no digits: the call still succeeds and gives 0. The result
    // tells that the pair exists, not that its text is a number.
    EXPECT_TRUE(reader.GetInt(L"Texts", L"t1", read));
    EXPECT_EQ(read, 0);
}

TEST(IniReader, PlainValuesAreListedButNotReturned) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"plain.ini");
    WriteFile(path, "[Config]\r\nEnable=1\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    int value = 0;
    // A value with no header line beside it is refused by both typed getters, although GetSection
    // still lists it. Code that uses GetInt or GetString thus never receives hand-written text.
    EXPECT_FALSE(reader.GetInt(L"Config", L"Enable", value));
    std::wstring text;
    EXPECT_FALSE(reader.GetString(L"Config", L"Enable", text));
    Section section;
    EXPECT_TRUE(reader.GetSection(L"Config", section));
    EXPECT_EQ(section, (Section{{L"Enable", L"1"}}));
    EXPECT_FALSE(reader.GetSection(L"Other", section));
    EXPECT_FALSE(reader.GetInt(L"Config", L"Missing", value));
}

TEST(IniReader, EditedPairsDisappear) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"edited.ini");
    CObfuscatedIniReader writer;
    writer.Load(path);
    ASSERT_TRUE(writer.WriteInt(L"Config", L"LastLogIdx", 7));
    ASSERT_TRUE(writer.WriteString(L"Config", L"Name", L"abc"));
    // The intact file is kept, so that each later change starts from it and only one thing is
    // wrong at a time.
    const std::string good = ReadFile(path);

    // One changed hexadecimal digit of the data: the digest no longer matches.
    const std::string data = LineValue(path, "LastLogIdx");
    std::string edited = data;
    // Picks a digit that surely differs: a 0 becomes 1, anything else becomes 0.
    edited[0] = edited[0] == '0' ? '1' : '0';
    // The search text includes the value because "LastLogIdx=" alone also matches the tail of the
    // "_LastLogIdx=" line, which comes first in the file.
    EditFile(path, "LastLogIdx=" + data, "LastLogIdx=" + edited);
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    int value = 0;
    EXPECT_FALSE(reader.GetInt(L"Config", L"LastLogIdx", value));
    std::wstring text;
    EXPECT_TRUE(reader.GetString(L"Config", L"Name", text)) << "the other pair is intact";
    Section section;
    reader.GetSection(L"Config", section);
    // A pair that fails its check stays in the section as the raw digits from the file, so
    // GetSection can return undecoded text.
    EXPECT_EQ(section[L"LastLogIdx"], std::wstring(edited.begin(), edited.end())) << "left as it was parsed";

    // A header that no longer starts with the magic is an ordinary plain value.
    WriteFile(path, good);
    const std::string header = LineValue(path, "_LastLogIdx");
    // Turns the first byte from 54 to 55, so the magic reads "UVRG" instead of "TVRG".
    EditFile(path, "_LastLogIdx=5456", "_LastLogIdx=5556");
    ASSERT_TRUE(reader.Load(path));
    EXPECT_FALSE(reader.GetInt(L"Config", L"LastLogIdx", value));
    // The map still holds entries from the earlier lookup; emptying it makes the count below
    // depend on this load alone.
    section.clear();
    reader.GetSection(L"Config", section);
    EXPECT_EQ(section.count(L"_LastLogIdx"), 1u);

    // Header fields the reader checks: version, scrambled flag and the length of the data.
    struct Change {
        std::size_t byte;
        const char* hex;
    };
    // Each case breaks one header byte and leaves the data and its digest intact, so only the
    // field checks can refuse the pair. Setting byte 8 to 05, for example, claims five data bytes
    // where four are stored.
    for (const Change& change : {Change{4, "02"}, Change{16, "00"}, Change{8, "05"}, Change{12, "07"}}) {
        WriteFile(path, good);
        std::string changed = header;
        // A byte takes two digits, so byte 8 starts at character 16 of the header text.
        changed.replace(2 * change.byte, 2, change.hex);
        EditFile(path, "_LastLogIdx=" + header, "_LastLogIdx=" + changed);
        ASSERT_TRUE(reader.Load(path));
        EXPECT_FALSE(reader.GetInt(L"Config", L"LastLogIdx", value)) << "header byte " << change.byte;
    }
    // The checksum digits are not checked: the digest guards the data.
    WriteFile(path, good);
    std::string checksum = header;
    // The 36 header bytes end at character 72, where the checksum starts. The replacement always
    // differs from what was there: "00" becomes "01", anything else becomes "00".
    checksum.replace(72, 2, checksum.substr(72, 2) == "00" ? "01" : "00");
    EditFile(path, "_LastLogIdx=" + header, "_LastLogIdx=" + checksum);
    ASSERT_TRUE(reader.Load(path));
    EXPECT_TRUE(reader.GetInt(L"Config", L"LastLogIdx", value));
    EXPECT_EQ(value, 7);
}

TEST(IniReader, FirstOfTwoEqualKeysCounts) {
    // Writing the same key twice through one writer would replace the pair, so the duplicate is
    // put together from two files.
    ScratchFolder folder;
    CObfuscatedIniReader first;
    first.Load(folder.File(L"a.ini"));
    ASSERT_TRUE(first.WriteInt(L"Config", L"LastLogIdx", 7));
    CObfuscatedIniReader second;
    second.Load(folder.File(L"b.ini"));
    ASSERT_TRUE(second.WriteInt(L"Config", L"LastLogIdx", 9));
    const std::string b = ReadFile(folder.File(L"b.ini"));
    const std::wstring both = folder.File(L"both.ini");
    // The first line of b.ini is its section header. Without it, both pairs and the two plain
    // lines fall into the one [Config] section, with the 7 before the 9.
    WriteFile(both, ReadFile(folder.File(L"a.ini")) + b.substr(b.find('\n') + 1) + "Plain=1\r\nPlain=2\r\n");

    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(both));
    int value = 0;
    EXPECT_TRUE(reader.GetInt(L"Config", L"LastLogIdx", value));
    EXPECT_EQ(value, 7);
    Section section;
    reader.GetSection(L"Config", section);
    // Plain values follow the same rule as pairs: the first 1 stays and the later 2 is dropped.
    EXPECT_EQ(section[L"Plain"], L"1");
}

TEST(IniReader, LineParser) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"parse.ini");
    // Each line tries one rule of the parser, and the order matters: a line belongs to the last
    // section header before it that has a name.
    WriteFile(path,
              "Top = before any section\r\n"
              "   \r\n"
              "; Comment = ignored\r\n"
              "[  Spaced  ]\r\n"
              "  key  =  value ; a note  \r\n"
              "quoted=\"kept\"\r\n"
              "# hash = ordinary\r\n"
              "no equals sign\r\n"
              "=empty key\r\n"
              "a=b=c\r\n"
              "[]\r\n"
              "after=empty brackets\r\n"
              "[config]\r\n"
              "Enable=lower\r\n"
              "enable=lower key\r\n"
              "[Config]\r\n"
              "Enable=upper\r\n"
              "[Long]\r\n"
              "long=" + std::string(1500, 'x') + "\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    Section top;
    // Lines before the first header are kept under the empty section name.
    EXPECT_TRUE(reader.GetSection(L"", top));
    EXPECT_EQ(top, (Section{{L"Top", L"before any section"}}));
    Section spaced;
    EXPECT_TRUE(reader.GetSection(L"Spaced", spaced));
    // Spaces around section names, keys and values are trimmed. A semicolon starts a comment only
    // at the start of a line, quotes are kept, and a hash has no special meaning. An empty key is
    // allowed, a line without an equals sign is dropped, and "[]" does not end the current
    // section, which is why "after" is listed here.
    EXPECT_EQ(spaced, (Section{{L"key", L"value ; a note"},
                               {L"quoted", L"\"kept\""},
                               {L"# hash", L"ordinary"},
                               {L"", L"empty key"},
                               {L"a", L"b=c"},
                               {L"after", L"empty brackets"}}));
    Section lower;
    EXPECT_TRUE(reader.GetSection(L"config", lower));
    // Section names and keys are both case-sensitive: "config" and "Config" stay apart, and so do
    // "Enable" and "enable".
    EXPECT_EQ(lower, (Section{{L"Enable", L"lower"}, {L"enable", L"lower key"}}));
    Section upper;
    EXPECT_TRUE(reader.GetSection(L"Config", upper));
    EXPECT_EQ(upper, (Section{{L"Enable", L"upper"}}));
    Section longSection;
    EXPECT_TRUE(reader.GetSection(L"Long", longSection));
    ASSERT_EQ(longSection.size(), 1u) << "the rest of an over-long line has no equals sign";
    // A line is read in pieces of at most 1023 characters. "long=" takes 5 of them, so 1018 of the
    // 1500 letters are kept and the other 482 form a second piece that is ignored.
    EXPECT_EQ(longSection[L"long"], std::wstring(1023 - 5, L'x'));
}

TEST(IniReader, DottedNamesReachTheUnnamedSection) {
    ScratchFolder folder;
    const std::wstring path = folder.File(L"dotted.ini");
    CObfuscatedIniReader writer;
    writer.Load(path);
    // A scrambled pair before any section header, as another writer may leave it.
    ASSERT_TRUE(writer.WriteInt(L"Section", L"Top", 5));
    std::string text = ReadFile(path);
    text = text.substr(text.find('\n') + 1);  // without the section header
    WriteFile(path, text);
    // The reader loaded a file ending in another section first: that section does not carry over.
    const std::wstring before = folder.File(L"before.ini");
    WriteFile(before, "[Last]\r\nx=1\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(before));
    ASSERT_TRUE(reader.Load(path));
    int value = 0;
    // The part before the dot is the section, here empty, and the part after it is the key. The
    // two-argument call below asks for the same pair.
    EXPECT_TRUE(reader.GetInt(L".Top", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(reader.GetInt(L"", L"Top", value));
    EXPECT_EQ(value, 5);
    EXPECT_FALSE(reader.GetInt(L"Top", value)) << "a name without a dot is the unnamed section's empty key";
    EXPECT_FALSE(reader.GetInt(L"Section", L"Top", value));
    // Had the section from the earlier file carried over, the pair would be found here.
    EXPECT_FALSE(reader.GetInt(L"Last", L"Top", value));
}

TEST(IniReader, LoadAndWritePaths) {
    ScratchFolder folder;
    CObfuscatedIniReader reader;
    // An empty path fails and leaves nothing to write to, so both writes below fail as well.
    EXPECT_FALSE(reader.Load(L""));
    EXPECT_FALSE(reader.WriteInt(L"Config", L"v", 1)) << "no file yet";
    EXPECT_FALSE(reader.WriteString(L"Config", L"v", L"x")) << "no file yet";

    // A missing file keeps its path: the first write creates it.
    const std::wstring path = folder.File(L"new.ini");
    EXPECT_FALSE(reader.Load(path));
    ASSERT_TRUE(reader.WriteInt(L"Config", L"v", 1));
    EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, true);
    EXPECT_TRUE(reader.Load(path));
    int value = 0;
    EXPECT_TRUE(reader.GetInt(L"Config", L"v", value));
    EXPECT_EQ(value, 1);

    // Loading again starts from what the file holds.
    WriteFile(path, "[Other]\r\nx=1\r\n");
    // A load replaces the earlier content instead of adding to it, so the pair from before is
    // gone.
    EXPECT_TRUE(reader.Load(path));
    EXPECT_FALSE(reader.GetInt(L"Config", L"v", value));

    // A path that cannot be opened for another reason (here a folder) is forgotten.
    EXPECT_FALSE(reader.Load(folder.path()));
    EXPECT_FALSE(reader.WriteInt(L"Config", L"v", 2));

    // Empty texts cannot be stored: the pair format has no empty data.
    CObfuscatedIniReader writer;
    writer.Load(path);
    EXPECT_FALSE(writer.WriteString(L"Config", L"empty", L""));
    std::wstring text;
    // The refused write must not leave a value behind in memory either.
    EXPECT_FALSE(writer.GetString(L"Config", L"empty", text));
}

}  // namespace
