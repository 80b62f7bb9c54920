// The environment the device belongs to (tb_environment, written once) and what it selects: the
// discovery host and its top-level domain, and the infix of the built-in service list's hosts.
#pragma once

#include <string>

namespace Torvan::TVQEL {

class EnvironmentStore {
public:
    // True when the table could be queried; the text is empty when no environment is stored.
    static bool Get(std::wstring& env);
    // As Get; an empty result becomes ".".
    static bool GetOrDot(std::wstring& env);
    // The default environment is exactly ".".
    static bool IsDefault(const std::wstring& env);
    // The stored environment up to its first "."; empty for the default one and for a stored text
    // that is no environment name.
    static bool GetPrefix(std::wstring& prefix);
    // Stores the environment ("" means "."), once for good: false when one is already stored or
    // the text is no environment name.
    static bool Set(std::wstring env);

    // Letters, digits and "-" in dot-separated labels (one trailing "." allowed), or exactly ".".
    // The text ends up in the discovery host name, so nothing else may pass.
    static bool IsValid(const std::wstring& env);
};

// What an environment text selects. An empty text (the table could not be read) gives an empty
// infix and the default top-level domain.
struct EnvironmentNames {
    std::wstring infix;           // "." for the default environment, ".a." for "a.b"
    std::wstring topLevelDomain;  // "com" unless the environment names one
};
EnvironmentNames NamesForEnvironment(const std::wstring& env);

// "https://" + discovery host label + infix + base domain + "." + top-level domain + "/applicationurls".
std::wstring DiscoveryUrlFor(const EnvironmentNames& names);

// The environment as read now, with a stored text that is no environment name taken as ".";
// `read` tells whether the table could be read.
EnvironmentNames ReadEnvironmentNames(bool* read = nullptr);

// The discovery URL, built from the stored environment on the first call that could read it and
// kept for the life of the process; that call also applies the environment to the built-in
// service list. A call that could not read the table keeps nothing, so the next one reads again.
std::wstring BuildDiscoveryUrl();

// Puts the infix into every host of the built-in service list.
void ApplyEnvironmentToDefaultList(const std::wstring& infix);

// The built-in service list with the environment applied (building the discovery URL first when
// that has not happened yet).
std::wstring DefaultServiceList();

}  // namespace Torvan::TVQEL
