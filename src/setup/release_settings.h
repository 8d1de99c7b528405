#pragma once
// The release settings: the key that release signatures must verify against and the origin of
// the release server. The product takes them from its build (VANTORIA_RELEASE_KEY,
// VANTORIA_SERVER_ORIGIN) and nothing at run time changes them.

#include <string>

namespace setup {

struct ReleaseSettings {
    std::string release_key;   // Base64 of the 32-byte Ed25519 public key; decoded per job
    std::string server_origin; // "https://host[:port]"
};

const ReleaseSettings& release_settings();

// Test programs only (tests/support/e2e_main.cpp), before any job starts: the loopback server
// and throwaway key of a test run. The product's own entry point never calls it.
void set_release_settings_for_testing(ReleaseSettings settings);

} // namespace setup
