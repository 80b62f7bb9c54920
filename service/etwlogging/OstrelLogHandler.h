// Hands what the in-house library Ostrel reports to the ETW logging library's logger.
#pragma once

#include "Logging/Logger.h"

namespace ETWLogging {

class COstrelLogHandler : public Ostrel::ILoggingHandler {
public:
    static COstrelLogHandler& Instance();

    ~COstrelLogHandler();
    // Types 0 and 1 become severity 1, type 2 severity 4, anything else severity 2.
    int Log(int type, const wchar_t* file, const wchar_t* function, unsigned int line, const wchar_t* text) override;

    static std::uint32_t SeverityForType(int type);

    // Set by the holder that registered the bridge; only a registered bridge is taken out again.
    void SetRegistered(bool registered) { m_registered = registered; }

private:
    bool m_registered = false;
};

}  // namespace ETWLogging
