// The core API as the service's client shim, its start and network handling reach it: client
// requests for identity, endpoints, policy, tokens, events and registrations.
#pragma once

#include "base/ITvSmartLookup.h"
#include "base/StringUtils.h"
#include "base/TvBase.h"
#include "base/TvSdkError.h"
#include "network/ActiveNetwork.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

// The outcome of an upload a client made itself with events it read from the service.
struct TvUploadResult {
    bool success = false;
};

// Operations with an error record fill it only when they return false.
class ITvCoreSdk : public ITvBase {
public:
    virtual bool GetAppInfo(const std::wstring& requestJson, std::wstring& answerJson, TvSdkError& error) = 0;
    virtual bool ReportClientEvent(const std::wstring& eventJson, TvSdkError& error) = 0;
    virtual bool GetPolicy(const std::wstring& appId, std::wstring& policyJson, TvSdkError& error) = 0;
    virtual bool SetEnrollmentData(const std::wstring& appId, const std::wstring& dataJson, TvSdkError& error,
                                   bool forceReplace) = 0;
    virtual bool GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson, TvSdkError& error) = 0;
    virtual bool Register(const std::wstring& appId, const std::wstring& registrationJson,
                          const std::wstring& contextData, TvSdkError& error) = 0;
    virtual bool Unregister(const std::wstring& appId, const std::wstring& unregistrationJson,
                            TvSdkError& error) = 0;
    virtual bool SetParamsForApp(const std::wstring& appId, const std::wstring& serviceName,
                                 const std::wstring& paramsJson, TvSdkError& error, bool forceReplace) = 0;
    virtual bool GetClientId(const std::wstring& appId, std::wstring& clientId, TvSdkError& error) = 0;
    virtual bool GetSecurityTokens(const std::wstring& method, const std::wstring& body, const std::wstring& appKey,
                                   const std::wstring& sharedKey, const std::wstring& vendorId,
                                   stringutils::PairList& tokens, TvSdkError& error) = 0;
    virtual bool GetTokens(const std::wstring& requestJson, stringutils::PairList& tokens, TvSdkError& error) = 0;
    virtual bool EnrollSelf(ActiveNetwork network) = 0;
    virtual bool CreateSmartLookup(const std::wstring& data, const std::wstring& type,
                                   TSafePtr<ITvSmartLookup>& lookup) = 0;
    virtual bool GetPolicyItem(const std::wstring& appId, const std::wstring& key, std::wstring& value,
                               TvSdkError& error) = 0;
    virtual bool ReportRawEvent(const std::wstring& headerJson, const std::wstring& rawData, TvSdkError& error) = 0;
    // The response text is never written.
    virtual bool ConfigureEndpoint(const std::wstring& requestJson, std::wstring& response, TvSdkError& error) = 0;
    virtual bool GetEndPoints(const std::wstring& appId, const std::wstring& serviceName,
                              std::vector<std::wstring>& urls) = 0;
    virtual bool GetCustomPolicy(const std::wstring& requestJson, std::vector<std::wstring>& result,
                                 TvSdkError& error) = 0;
    virtual void OnUploadComplete(std::wstring tokenId, TvUploadResult result) = 0;

protected:
    virtual ~ITvCoreSdk() = default;
};

}  // namespace Torvan::TVQEL
