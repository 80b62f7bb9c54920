// Owning wrappers for the system handles the trust check opens (files, registry keys, libraries,
// certificate stores, messages, certificates, chains). Closing keeps the thread's last error.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "Logging/UniqueHandle.h"

namespace ModuleTrust {

using Ostrel::UniqueAny;
using Ostrel::UniqueFile;
using Ostrel::UniqueKernelHandle;
using Ostrel::UniqueLibrary;
using Ostrel::UniqueLocalMemory;
using Ostrel::UniqueRegKey;

struct CertStoreTraits {
    static HCERTSTORE Invalid() noexcept { return nullptr; }
    static void Close(HCERTSTORE h) noexcept { CertCloseStore(h, 0); }
};
struct CryptMsgTraits {
    static HCRYPTMSG Invalid() noexcept { return nullptr; }
    static void Close(HCRYPTMSG h) noexcept { CryptMsgClose(h); }
};
struct CertContextTraits {
    static PCCERT_CONTEXT Invalid() noexcept { return nullptr; }
    static void Close(PCCERT_CONTEXT h) noexcept { CertFreeCertificateContext(h); }
};
struct ChainContextTraits {
    static PCCERT_CHAIN_CONTEXT Invalid() noexcept { return nullptr; }
    static void Close(PCCERT_CHAIN_CONTEXT h) noexcept { CertFreeCertificateChain(h); }
};

using UniqueCertStore = UniqueAny<HCERTSTORE, CertStoreTraits>;
using UniqueCryptMsg = UniqueAny<HCRYPTMSG, CryptMsgTraits>;
using UniqueCertContext = UniqueAny<PCCERT_CONTEXT, CertContextTraits>;
using UniqueChainContext = UniqueAny<PCCERT_CHAIN_CONTEXT, ChainContextTraits>;

}  // namespace ModuleTrust
