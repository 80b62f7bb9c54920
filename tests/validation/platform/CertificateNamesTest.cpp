// Certificate names for the catalog cache, formatted through the trust API table.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/SignedDataReader.h"
#include "validation/platform/CertificateNames.h"

namespace validation {
namespace {

// Formats the subject and issuer of the build signer's certificate through a new trust API table,
// and checks that a damaged certificate fails.
TEST(CertificateNames, SubjectAndIssuerOfTheBuildSigner)
{
    testing::Bytes der = testing::BuildSignerCertificate();
    ASSERT_FALSE(der.empty());
    TrustApiTable* table = CreateTrustApiTable();
    ASSERT_NE(table, nullptr);
    Utf16Unit name[kTextUnits];
    ASSERT_TRUE(FormatCertificateName(table, der.data(), static_cast<uint32_t>(der.size()), false, name, kTextUnits));
    EXPECT_STREQ(name, L"CN=QEL Test Code Signer");
    ASSERT_TRUE(FormatCertificateName(table, der.data(), static_cast<uint32_t>(der.size()), true, name, kTextUnits));
    EXPECT_STREQ(name, L"CN=QEL Test Root CA");
    // Forty bytes hold only the start of the encoded certificate, so it cannot be decoded.
    testing::Bytes cut(der.begin(), der.begin() + 40);
    EXPECT_FALSE(FormatCertificateName(table, cut.data(), static_cast<uint32_t>(cut.size()), false, name, kTextUnits));
    // The buffer still held the issuer from the call before; a failure has to empty it, not leave
    // the old name.
    EXPECT_STREQ(name, L"");
    FreeTrustApiTable(table);
}

}  // namespace
}  // namespace validation
