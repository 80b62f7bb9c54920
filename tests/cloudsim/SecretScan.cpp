/*
 * Searches given bytes for known secret values and keeps each hit as a line of text. The
 * constructor fills the list of secrets, File reads a file and passes its bytes to Text, and Text
 * does the search and adds to the findings that Report joins. The list is taken once, so a secret
 * the simulator exchanges after construction is not looked for, and one added by AddSecret counts
 * only for texts scanned later.
 */
#include "SecretScan.h"

#include <qel/BuildConfig.h>

#include "base/StringUtils.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace cloudsim {

namespace {

// Writes the low byte first, so "A" becomes 41 00; the zero bytes survive because the string
// carries its own length.
std::string Utf16Bytes(const std::string& utf8) {
    const std::wstring wide = stringutils::FromUtf8(utf8);
    std::string bytes;
    for (const wchar_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return bytes;
}

// Enough to tell which secret it was, without writing it whole into the test's output.
std::string Head(const std::string& value) { return value.substr(0, 4) + "...(" + std::to_string(value.size()) + ")"; }

}  // namespace

SecretScan::SecretScan(Simulator& sim) : m_secrets(sim.Secrets()) {
    AddSecret("application key", stringutils::ToUtf8(Torvan::TVQEL::BuildConfig::kDefaultAppKey));
    AddSecret("shared key", stringutils::ToUtf8(Torvan::TVQEL::BuildConfig::kDefaultSharedKey));
}

void SecretScan::AddSecret(const std::string& kind, const std::string& value) {
    // An empty value would be found at position 0 of every text.
    if (value.empty()) return;
    // Only the value is compared: one already listed keeps its first kind, and CountOf for the new
    // kind does not rise.
    if (std::none_of(m_secrets.begin(), m_secrets.end(), [&](const Secret& s) { return s.value == value; }))
        m_secrets.push_back({kind, value});
}

std::size_t SecretScan::CountOf(const std::string& kind) const {
    return static_cast<std::size_t>(
        std::count_if(m_secrets.begin(), m_secrets.end(), [&](const Secret& s) { return s.kind == kind; }));
}

void SecretScan::File(const std::filesystem::path& path) {
    // Binary mode keeps line ends and zero bytes as they are on disk, which the UTF-16 search and
    // the reported size depend on.
    std::ifstream in(path, std::ios::binary);
    Text(path.filename().string(), std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void SecretScan::Text(const std::string& name, const std::string& bytes) {
    m_scanned.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
    for (const Secret& secret : m_secrets) {
        if (bytes.find(secret.value) != std::string::npos)
            m_findings.push_back(secret.kind + " " + Head(secret.value) + " in full in " + name + " (UTF-8)");
        if (bytes.find(Utf16Bytes(secret.value)) != std::string::npos)
            m_findings.push_back(secret.kind + " " + Head(secret.value) + " in full in " + name + " (UTF-16)");
    }
}

std::string SecretScan::Report() const {
    std::string text;
    for (const std::string& line : m_findings) text += line + "\n";
    return text;
}

}  // namespace cloudsim
