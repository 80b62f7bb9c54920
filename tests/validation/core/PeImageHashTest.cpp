// Covers the whole-file digest's end: only the end of the file ends it, on the plain whole-file
// road and on the PE rule's fall-back alike, and any other failing read fails the digest.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/validation/MemorySource.h"
#include "validation/core/PeImageHash.h"

namespace validation::testing {
namespace {

// The bytes of a source, and from which offset on its reads answer `failure` instead.
struct FailingSource {
    MemorySource memory;
    uint64_t failFrom;
    int32_t failure;
    uint32_t failedGot;
};

int32_t ReadFailing(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    auto* source = static_cast<FailingSource*>(context);
    if (offset < source->failFrom)
        return ReadMemory(&source->memory, buffer, length, offset, bytesRead);
    *bytesRead = source->failedGot;
    return source->failure;
}

void Collect(void* context, const uint8_t* data, uint64_t length)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    bytes->insert(bytes->end(), data, data + length);
}

bool Forget(void* context)
{
    static_cast<std::vector<uint8_t>*>(context)->clear();
    return true;
}

TEST(PeImageHash, TheWholeFileDigestEndsOnlyAtTheEndOfTheFile)
{
    // Not an image, so the PE rule fails and its fall-back takes the whole file too; three reads.
    std::vector<uint8_t> file(2 * kHashReadSize + 100);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char* label;
        uint64_t failFrom;
        int32_t failure;
        uint32_t got;
        bool digested;
    };
    const uint64_t end = file.size();
    const Case cases[] = {
        {"the end of the file", end, kStatusEndOfFile, 0, true},
        {"an error at the first read", 0, kStatusUnsuccessful, 0, false},
        {"an error inside the file", kHashReadSize, kStatusUnsuccessful, 0, false},
        {"no read entry point", kHashReadSize, kStatusNotImplemented, 0, false},
        {"nothing read without an error", kHashReadSize, kStatusSuccess, 0, false},
        {"more read than asked", kHashReadSize, kStatusSuccess, kHashReadSize + 1, false},
        {"an error where the file ends", end, kStatusUnsuccessful, 0, false},
    };
    for (const uint32_t flags : {0u, kHashPeImage | kHashWholeFileFallback}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(flags);
            FailingSource source{{file.data(), file.size()}, c.failFrom, c.failure, c.got};
            std::vector<uint8_t> digested;
            PeHashInput input{ReadFailing, &source, file.size(), Collect, &digested, Forget};
            EXPECT_EQ(HashSourceByFlags(flags, input), c.digested);
            if (c.digested) {
                EXPECT_EQ(digested, file) << "every byte of the file";
            }
        }
    }
}

}  // namespace
}  // namespace validation::testing
