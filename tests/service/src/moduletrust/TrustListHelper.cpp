// Test helper: installs a candidate trusted list from a process of its own, the way another
// program of the product would. Usage: trust_list_helper <candidate>. Exit 0 when installed.
#include "TrustTestSupport.h"

#include "moduletrust/TrustedList.h"

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) return 2;
    ModuleTrust::TrustedList::SetSignatureCheck(&trusttest::TestListSignature);
    return ModuleTrust::InstallTrustedListIfNewer(argv[1]) ? 0 : 1;
}
