// The validation driver's replies as the engine reads them: the input as a trust reply, as a
// device-path translation, as a module key reply and as the certificate table of a signature
// blob (walked and parsed as the driver-assisted checks do, strict and not), each at every
// returned length the input allows, and the growth rule on the sizes it names.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "validation/core/ByteSource.h"
#include "validation/core/DriverReplies.h"

using namespace validation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DriverTrustAnswer answer;
    ReadDriverTrustReply(data, size, &answer);
    uint64_t units = 0;
    if (ReadTranslatedPath(data, size, &units) && (units + 1) * 2 > size)
        __builtin_trap();
    // The reply as it would be read from a smaller returned count as well.
    for (uint64_t returned : {uint64_t{size}, uint64_t{size / 2}, uint64_t{size > 48 ? 48u : size}}) {
        uint64_t key = 0;
        ReadModuleFileKeyReply(data, returned, &key);
    }
    for (bool strict : {false, true}) {
        ParsedSignedData parsed;
        if (ParseCertificateTable(data, size, strict, &parsed) == 0) {
            ParsedSignedData* nested = nullptr;
            GetNestedSignedData(&parsed, &nested);
        }
        FreeParsedSignedData(&parsed);
    }
    if (size >= 16) {
        uint32_t next = 0;
        NextReplySize(Load64(data), Load64(data + 8), 64u * 1024 * 1024, &next);
    }
    return 0;
}
