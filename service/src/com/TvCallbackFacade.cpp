#include "com/TvCallbackFacade.h"

namespace Torvan::TVQEL::ComServer {

bool CTvCallbackFacade::operator()(const std::wstring& data)
{
    if (!m_function)
        return false;
    try {
        return m_function->Invoke(data);
    } catch (...) {
        // The subscriber's object is gone or unreachable from this thread.
        return false;
    }
}

}  // namespace Torvan::TVQEL::ComServer
