// The push channel: for one streaming server it creates (or, on the server's LOOP, rebinds) a
// Lightstreamer session with the service's request tokens, subscribes to this device's command
// item and turns every update into a command for the router.
#pragma once

#include "messaging/CommandMessageRecord.h"
#include "messaging/ITvLSCallback.h"
#include "messaging/TvLSClient.h"
#include "runtime/TvComponent.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvLightStreamerClient : public ITvLSCallback, public TvComponent {
public:
    CTvLightStreamerClient();
    CTvLightStreamerClient(const CTvLightStreamerClient&) = delete;
    CTvLightStreamerClient& operator=(const CTvLightStreamerClient&) = delete;

    // One session against the server, until its stream ends or a stop; always false (the caller
    // moves on either way).
    bool Execute(const std::wstring& serverUrl);
    bool CreateOrBindSession();
    bool Subscribe();
    // The token object, percent-encoded.
    std::wstring GenerateTokens(std::wstring& out, const std::wstring& method);
    bool JSONToParams(const std::wstring& text);
    void NotifyLSStatus(bool connected);
    // Any thread: ends the session being read and forgets its id.
    void StopSession();
    // The owner's stop flag: a session is not begun once it is set, so that a stop that came just
    // before Execute is not undone by the protocol client's start.
    void SetAbortFlag(const std::atomic<bool>* flag) { m_abort = flag; }

    bool OnLS_EndOfSnapshot(int table, int item) override;
    bool OnLS_MessageOverflow(int table, int item, int overflowSize) override;
    bool OnLS_AsynchronousSendMessageOutcome(int sequence, int prog, int errorCode,
                                             const std::wstring& errorMessage) override;
    bool OnLS_Probe() override;
    bool OnLS_End(int causeCode) override;
    bool OnLS_Loop(int holdingTime) override;
    bool OnLS_Update(int table, const std::vector<std::wstring>& fields) override;
    void OnError_LSEnd(int causeCode) override;
    void OnError_LSSyncError() override;
    void OnError_LSError(int errorCode, const std::wstring& errorMessage) override;

    const CommandMessageRecord& CurrentCommand() const { return m_command; }

private:
    // The token object as JSON text; empty when there are no tokens.
    std::wstring TokenJson(const std::wstring& method);
    std::wstring SessionId();
    void AddEvent(const wchar_t* operation, const std::wstring& type, const std::wstring& name, bool withServer);

    CommandMessageRecord m_command;
    CTvLSClient m_ls;
    std::mutex m_sessionMutex;  // the session id is emptied from the stopping thread
    std::wstring m_sessionId;
    std::wstring m_serverUrl;
    const std::atomic<bool>* m_abort = nullptr;
};

}  // namespace Torvan::TVQEL
