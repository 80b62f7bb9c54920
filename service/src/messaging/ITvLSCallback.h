// What the Lightstreamer protocol client reports to its session handler, one recognised line at a
// time on the messaging thread. The results are not used by the client.
#pragma once

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class ITvLSCallback {
public:
    virtual bool OnLS_EndOfSnapshot(int table, int item) = 0;
    virtual bool OnLS_MessageOverflow(int table, int item, int overflowSize) = 0;
    virtual bool OnLS_AsynchronousSendMessageOutcome(int sequence, int prog, int errorCode,
                                                     const std::wstring& errorMessage) = 0;
    virtual bool OnLS_Probe() = 0;
    virtual bool OnLS_End(int causeCode) = 0;
    virtual bool OnLS_Loop(int holdingTime) = 0;
    // The fields of the update, decoded; the first is the item number.
    virtual bool OnLS_Update(int table, const std::vector<std::wstring>& fields) = 0;
    virtual void OnError_LSEnd(int causeCode) = 0;
    virtual void OnError_LSSyncError() = 0;
    virtual void OnError_LSError(int errorCode, const std::wstring& errorMessage) = 0;

protected:
    ~ITvLSCallback() = default;
};

}  // namespace Torvan::TVQEL
