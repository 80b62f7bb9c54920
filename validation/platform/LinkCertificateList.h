// The signed certificate list's way to the validation driver: a driver-link engine uploads the
// list's certificates and lets the driver judge the list's signer.
#pragma once

#include <windows.h>

#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/SignedCertificateList.h"

namespace validation {

// Serves the list through one engine the caller keeps alive for the object's life.
class LinkCertificateListEngine final : public CertificateListEngine {
public:
    explicit LinkCertificateListEngine(IVldTrustControl* engine) : engine_(engine) {}
    LinkCertificateListEngine(const LinkCertificateListEngine&) = delete;
    LinkCertificateListEngine& operator=(const LinkCertificateListEngine&) = delete;

    DWORD AddCertificateElement(DWORD elementSize, const BYTE* element, DWORD privilegeMask) override;
    // The message is checked here; its signer certificate then goes to the driver, whose record
    // must show it verified (0x2) with the 0x1 privilege.
    DWORD VerifyDetachedThroughDriver(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes,
                                      DWORD signatureSize, const BYTE* signature) override;

private:
    IVldTrustControl* engine_;
};

// The list's context for an object's engine: without one, the local check alone decides and
// nothing can be uploaded.
CertificateListContext LinkCertificateListContext(LinkCertificateListEngine* listEngine, IVldTrustControl* engine);

}  // namespace validation
