/*
 * Turns a matched event into a callback to the library named in the application's registration.
 * The packet version is checked first, then the registration data gives the library path, and the
 * event and pass-through data are packed into one text for CTvEventDelegator::CallMethod. That
 * call blocks the dispatcher's thread until the callback process ends or its time limit has
 * passed.
 */
#include "callback/TvEventRouter.h"

#include "callback/CallbackMessages.h"
#include "callback/CallbackResult.h"
#include "callback/TvEventDelegator.h"
#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL::CallbackRouting {

namespace {
constexpr const wchar_t* kLocation = L"CTvQELServiceImpl::OnNewEventRouter";
}

bool OnNewEventRouter(QELEvent::Packet packet, QELEvent::Context context) {
    QELLOG_INFO(kLocation, L"Got new event");
    if (packet.version != L"v1") {
        QELLOG_INFO(kLocation, L"packet version is unknown %s", packet.version.c_str());
        return true;
    }
    RegistrationInfo registration;
    if (!registration.Parse(context.registrationdata)) {
        QELLOG_ERROR(kLocation, L"failed to load registration data %s", context.registrationdata.c_str());
        return false;
    }
    EventCallbackArgs args{packet.category, packet.eventid, packet.eventdata, context.passthrudata};
    const std::wstring text = args.ToString();
    // Event data and pass-through data belong to the applications: only the size is logged.
    QELLOG_INFO(kLocation, L"packing data for callback (%u characters)", static_cast<unsigned>(text.size()));
    // The callback's own result is not passed on, so a callback that fails or times out still ends
    // in true.
    CTvEventDelegator::CallMethod(registration.libpath, L"onQELEvent", kCallbackTypeEvent, text);
    return true;
}

}  // namespace Torvan::TVQEL::CallbackRouting
