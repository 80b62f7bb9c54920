// The analytics model as event producers and the upload tasks reach it: every analytics
// event enters through Report, and stored events leave through Upload.
#pragma once

#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

class CTvErrorInfo;
struct EventRecord;
struct UploadQueueEntry;

// Not reference counted: the core API object owns the model by value.
class ITvAnalyticsModel {
public:
    // False when the semantics filter blocks the event, otherwise whether it was queued or staged.
    virtual bool Report(EventRecord event) = 0;
    // The (application, event type) pair due first; false when none.
    virtual bool GetNextAppToUpload(UploadQueueEntry& entry) = 0;
    // Every pair with events still to upload, whatever its schedule.
    virtual bool GetAllAppsToUpload(std::vector<UploadQueueEntry>& entries) = 0;
    virtual bool Upload(const UploadQueueEntry& entry, CTvErrorInfo& error) = 0;
    // Whether any application has staged or stored events; the list is the model's own scratch copy.
    virtual bool HasPendingApps(std::vector<std::wstring> appIds) = 0;
    // Kept for the slot layout; always false.
    virtual bool Reserved() = 0;

protected:
    ~ITvAnalyticsModel() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
