// The trust verdict for a running process rests on the image it runs: a program whose file was
// renamed after it started, with a trusted file put at its old name, is refused, while the file at
// the path alone would pass.
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/ProcessImage.h"

#include "TrustTestSupport.h"
#include "support/ForeignPaths.h"

#include <gtest/gtest.h>

#include <string>

using namespace trusttest;

TEST(ProcessImage, AProgramIsJudgedOnTheImageItRuns)
{
    EXPECT_EQ(0u, ModuleTrust::IsProcessImageTrusted(GetCurrentProcess()));
    TempFolder folder;
    ASSERT_TRUE(Copy(ProgramPath(), folder.File(L"signed.exe")));
    SuspendedProcess signedProgram(folder.File(L"signed.exe"));
    ASSERT_NE(nullptr, signedProgram.Handle());
    EXPECT_EQ(0u, ModuleTrust::IsProcessImageTrusted(signedProgram.Handle()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ModuleTrust::IsProcessImageTrusted(nullptr));
}

TEST(ProcessImage, ASwappedFileDoesNotVouchForTheProgramThatRuns)
{
    TempFolder folder;
    const std::wstring program = folder.File(L"client.exe");
    ASSERT_TRUE(Copy(Fixture(L"build\\trust_idle_program.exe"), program));
    SuspendedProcess unsignedProgram(program);
    ASSERT_NE(nullptr, unsignedProgram.Handle());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ModuleTrust::IsProcessImageTrusted(unsignedProgram.Handle()));

    ASSERT_TRUE(MoveFileW(program.c_str(), folder.File(L"client-renamed.exe").c_str()));
    ASSERT_TRUE(Copy(ProgramPath(), program));
    EXPECT_EQ(0u, ModuleTrust::IsFileTrusted(program.c_str())) << "the file at the program's path is trusted";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ModuleTrust::IsProcessImageTrusted(unsignedProgram.Handle()))
        << "the program that runs is not that file";
}

// A client runs from wherever it was started: a program on a network drive or behind a symbolic
// link is refused without its file being opened. A running process always reports its full path,
// so only the kind of its drive and folder varies here.
TEST(ProcessImage, AProgramOnANetworkDriveOrBehindALinkIsNotOpened)
{
    TempFolder folder;
    const std::wstring file = folder.File(L"signed.exe");
    ASSERT_TRUE(Copy(ProgramPath(), file));
    SuspendedProcess program(file);
    ASSERT_NE(nullptr, program.Handle());
    int judged = 0;
    for (const auto& c : qeltest::ForeignPathsTo(file)) {
        if (c.path != file)
            continue;
        ++judged;
        qeltest::ForeignPathScope scope(file, c);
        const DWORD verdict = ModuleTrust::IsProcessImageTrusted(program.Handle());
        if (c.local)
            EXPECT_EQ(0u, verdict) << c.label;
        else
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), verdict) << c.label;
    }
    EXPECT_EQ(judged, 4);
}
