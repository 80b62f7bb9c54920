// The persistent list of commands whose acknowledgement could not be sent (tb_retrymessages in
// core.db), at most one row per (message id, sender type). The router and the pending-command pull
// add to it, the acknowledgement task drains it. One process-wide lock makes each operation,
// test and insert included, atomic; it is taken before the database file's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvDatabase;

class CTvMessageAcknowledgeStore {
public:
    // The update message sender (command status updates and acknowledgements).
    static constexpr std::uint32_t kUpdateMessageSender = 1;

    // True when the row exists already or was inserted.
    static bool Store(const std::wstring& messageId, std::uint32_t senderType, std::uint32_t messageState);
    // With `checkFirst`, an absent row is success without a DELETE.
    static bool Delete(const std::wstring& messageId, std::uint32_t senderType, bool checkFirst);
    // Every id in order; goes on after a failed delete and reports it at the end.
    static bool DeleteMultiple(const std::vector<std::wstring>& messageIds, std::uint32_t senderType);
    // Appends the stored ids in row order; true when `out` is not empty afterwards.
    static bool GetMessageIds(std::uint32_t senderType, std::vector<std::wstring>& out);

    // The list's process-wide lock, for a caller that writes the list inside a transaction of its
    // own on core.db; taken before the file is opened, as every operation here takes it.
    static std::unique_lock<std::mutex> Hold();
    // On a connection the caller opened under Hold. False when the list could not be read.
    static bool IsListed(CTvDatabase& db, const std::wstring& messageId, std::uint32_t senderType, bool& listed);
    static bool Insert(CTvDatabase& db, const std::wstring& messageId, std::uint32_t senderType,
                       std::uint32_t messageState);
};

}  // namespace Torvan::TVQEL
