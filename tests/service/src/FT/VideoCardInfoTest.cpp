// The video-card items: the architecture and memory-type tables and how the entries of several
// controllers are joined, including properties of the wrong type or missing.
#include "FT/SystemDataProvider.h"
#include "service/src/FT/SystemDataTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace DAClient {
namespace {

using namespace systemtest;

// Checks how the provider turns the Win32_VideoController objects into five items. The two
// number-to-name tables are called directly; the other tests script the controllers in a
// ScriptedMachine, run Collect and compare the whole item list in order. One query feeds all five
// items, so the tests also look at which queries were asked.
const NameList kVideoNames = {L"resolution", L"video_card_ram", L"video_card_desc", L"video_card_arch",
                              L"video_card_mem_type"};
constexpr wchar_t kQuery[] = L"SELECT * FROM Win32_VideoController";

// Bits above the low 16 are ignored: 0x10005 is looked up as 5 and gives VGA, 0x10003 as 3 and
// gives VRAM. A number outside the table, such as 13 for the architecture or 0 for either, comes
// back as its decimal digits.
TEST(VideoCardInfo, NameTablesUseTheLow16Bits) {
    const std::pair<std::uint32_t, const wchar_t*> architectures[] = {
        {1, L"Other"}, {12, L"Linear Frame Buffer"}, {160, L"PC-98"}, {0x10005, L"VGA"}, {0, L"0"}, {13, L"13"},
    };
    for (const auto& [number, name] : architectures) EXPECT_EQ(CSystemDataProvider::GetVideoArchitectureString(number), name);
    const std::pair<std::uint32_t, const wchar_t*> memoryTypes[] = {
        {2, L"Unknown"}, {13, L"SGRAM"}, {20, L"20"}, {0x10003, L"VRAM"}, {0, L"0"},
    };
    for (const auto& [number, name] : memoryTypes) EXPECT_EQ(CSystemDataProvider::GetVideoMemoryTypeString(number), name);
}

TEST(VideoCardInfo, ControllersAreJoined) {
    const struct {
        const char* name;
        std::vector<WmiObject> controllers;
        // Memory is read as unsigned: 0x80000000 bytes are 2048 MB and 4293918720 are 4095 MB,
        // although both are negative as VT_I4. The separator stands before the second controller's
        // value even when the first gave nothing, hence " , 512 MB" and " , B". A property missing
        // from both leaves an empty text.
        ItemList expected;
    } cases[] = {
        {"two controllers; the second has no current resolution",
         {{{L"CurrentHorizontalResolution", Int(1920)}, {L"CurrentVerticalResolution", Int(1080)},
           {L"AdapterRAM", Int(static_cast<std::int32_t>(0x80000000u))}, {L"Description", Text(L"A")},
           {L"VideoArchitecture", Int(5)}, {L"VideoMemoryType", Int(2)}},
          {{L"CurrentHorizontalResolution", Null()}, {L"CurrentVerticalResolution", Null()},
           {L"AdapterRAM", Int(static_cast<std::int32_t>(4293918720u))}, {L"Description", Text(L"B")},
           {L"VideoArchitecture", Int(160)}, {L"VideoMemoryType", Int(20)}}},
         {{L"resolution", L"1920X1080"}, {L"video_card_ram", L"2048 MB , 4095 MB"}, {L"video_card_desc", L"A , B"},
          {L"video_card_arch", L"VGA , PC-98"}, {L"video_card_mem_type", L"Unknown , 20"}}},
        {"a wrong type keeps its place, a missing property does not",
         {{{L"AdapterRAM", Text(L"lots")}, {L"VideoArchitecture", Null()}},
          {{L"AdapterRAM", Int(536870912)}, {L"Description", Text(L"B")}, {L"VideoArchitecture", Int(3)}}},
         {{L"resolution", L""}, {L"video_card_ram", L" , 512 MB"}, {L"video_card_desc", L" , B"},
          {L"video_card_arch", L" , CGA"}, {L"video_card_mem_type", L""}}},
        {"no controller", {},
         {{L"resolution", L""}, {L"video_card_ram", L""}, {L"video_card_desc", L""}, {L"video_card_arch", L""},
          {L"video_card_mem_type", L""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        ScriptedMachine machine;
        machine.wmi->answers[kQuery] = c.controllers;
        EXPECT_EQ(Collect(machine.Sources(), kVideoNames), c.expected);
        EXPECT_EQ(machine.wmi->asked, std::vector<std::wstring>{std::wstring(L"ROOT\\CIMV2|") + kQuery});
        // Picks out the case with wrong types, the only one whose first controller has no
        // Description. In the log, type 8 is VT_BSTR and type 1 is VT_NULL.
        if (!c.controllers.empty() && c.controllers[0].count(L"Description") == 0) {
            EXPECT_TRUE(log.Contains("AdapterRAM vartype 8"));
            EXPECT_TRUE(log.Contains("VideoArchitecture vartype 1"));
        }
    }
}

TEST(VideoCardInfo, AllFiveKeysGoOutWhenAnyIsAsked) {
    ScriptedMachine machine;
    machine.wmi->answers[kQuery] = {{{L"CurrentHorizontalResolution", Int(800)}, {L"CurrentVerticalResolution", Int(600)},
                                     {L"AdapterRAM", Int(1048576)}, {L"Description", Text(L"VideoController1")}}};
    // The resolution and memory size are scripted but stay empty, because only the description was
    // asked for. The other four keys go out as placeholders.
    const ItemList expected = {{L"resolution", L""},
                               {L"video_card_ram", L""},
                               {L"video_card_desc", L"VideoController1"},
                               {L"video_card_arch", L""},
                               {L"video_card_mem_type", L""}};
    EXPECT_EQ(Collect(machine.Sources(), {L"video_card_desc"}), expected);

    // With none of the five names in the policy, neither the placeholders nor the query appear.
    ScriptedMachine unasked;
    EXPECT_TRUE(Collect(unasked.Sources(), {L"machine_name"}).size() == 1u);
    EXPECT_TRUE(unasked.wmi->asked.empty());
}

TEST(VideoCardInfo, AFailedQueryDeliversNothing) {
    ScriptedMachine machine;
    // A refused query differs from one without controllers: that one gives five empty items, this
    // one gives none.
    machine.wmi->failing[kQuery] = 1;
    std::uint32_t status = 0;
    EXPECT_TRUE(Collect(machine.Sources(), kVideoNames, &status).empty());
    // The processor and OS collectors still hand over their (empty) items.
    EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace DAClient
