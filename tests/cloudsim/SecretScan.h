// The check that no secret of the device stands in full in what the product wrote: every client
// id, nonce, token, application key and shared key the simulator handed out or received (and any
// a test adds, such as the build's default keys), looked for as UTF-8 and as UTF-16LE in whole
// files and captured outputs. End-to-end tests run it over the service log, the install log and
// the callback process's output when they are done.
#pragma once

#include "CloudSim.h"

#include <filesystem>
#include <string>
#include <vector>

namespace cloudsim {

class SecretScan {
public:
    // The simulator's secrets so far, and the build's default application and shared keys.
    explicit SecretScan(Simulator& sim);

    void AddSecret(const std::string& kind, const std::string& value);
    // How many secrets the scan looks for (a scan of none shows nothing).
    std::size_t Count() const { return m_secrets.size(); }
    std::size_t CountOf(const std::string& kind) const;

    // Looks through the whole file (a missing one holds nothing) or a captured text.
    void File(const std::filesystem::path& path);
    void Text(const std::string& name, const std::string& bytes);
    // The names looked through, in order.
    const std::vector<std::string>& Scanned() const { return m_scanned; }

    // One line per secret found in full: its kind, its head and length, where, and the encoding.
    const std::vector<std::string>& Findings() const { return m_findings; }
    // The findings as one text, for a test's failure message.
    std::string Report() const;

private:
    std::vector<Secret> m_secrets;
    std::vector<std::string> m_scanned;
    std::vector<std::string> m_findings;
};

}  // namespace cloudsim
