/*
 * Fills one immutable object with fixed names, paths, GUID texts and ETW numbers, and hands it out
 * by shared pointer. Nothing here reads the registry. The flag at the end matters only for its
 * initialiser, which calls Instance() and so forces the object to be built early.
 */
#include "Logging/SharedConstants.h"

namespace Torvan::TVQEL {

// The members are const, so they get their values here or not at all. RootKey holds a predefined
// handle, which needs no closing.
CSharedConstants::CSharedConstants()
    : ProductName(L"TorvanQEL"),
      RootKey(HKEY_LOCAL_MACHINE),
      ProductKeyPath(L"Software\\Torvan\\QEL"),
      InstallDirValueName(L"InstallDir"),
      LoggingKeyPath(L"SOFTWARE\\Torvan.logging\\QEL"),
      LogPathValueName(L"Log Path"),
      DefaultLogPath(L"\\Torvan\\QEL\\Logs"),
      EtlPathValueName(L"ETL Path"),
      DefaultEtlPath(L"\\Torvan\\QEL\\ETW"),
      EtwBufferSize(9),
      EtwMaxBuffers(256),
      EtwMinBuffers(0xFFFFFFFFu),
      EtwFlushTimer(1),
      EtwFileSize(16),
      ProviderKeyPath(L"SOFTWARE\\Torvan.logging\\QEL\\Provider"),
      ProviderGuidValueName(L"Provider Guid"),
      ProviderGuid(L"aafbf044-650e-4e40-a303-01430f332b37"),
      SessionKeyPath(L"SOFTWARE\\Torvan.logging\\QEL\\Session"),
      SessionIdGuidValueName(L"Session ID Guid"),
      SessionIdGuid(L"b5cfa167-2dd3-4135-8c6b-b17e2bd8a209"),
      SessionNameValueName(L"Session Name"),
      SessionName(L"QEL.{02063ec6-2498-4fff-a32f-d3d693784a18}"),
      ControllerKeyPath(L"SOFTWARE\\Torvan.logging\\QEL\\Controller"),
      ControllerFileName(L"Logvane.dll"),
      ControllerPathValueName(L"Controller Path"),
      OwnerMutexNameValueName(L"Owner Mutex Name"),
      OwnerMutexName(L"0703d678-81af-4390-834a-7969fe19559d"),
      ApplicationName(L"QEL") {}

const std::shared_ptr<const CSharedConstants>& CSharedConstants::Instance() {
    // Initialised once even if several threads make the first call together. A caller that copies
    // the pointer keeps the object alive after this static is destroyed.
    static const std::shared_ptr<const CSharedConstants> instance = std::make_shared<const CSharedConstants>();
    return instance;
}

namespace {
// Built during static initialisation, before any exported function can run; other static
// initialisers that need it earlier get it through Instance() all the same.
const bool g_sharedConstantsBuilt = static_cast<bool>(CSharedConstants::Instance());
}  // namespace

}  // namespace Torvan::TVQEL
