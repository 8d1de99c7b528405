#pragma once
// Start-up configuration: everything that stays fixed for the whole run, settled once before
// any window exists.

#include "base/environment.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace setup {

struct SetupPaths {
    std::string target;          // the bundle to create or replace
    std::string cache_directory; // where downloaded packages are kept
    bool sandbox = false;        // every path inside VANTORIA_SETUP_SANDBOX; never open the app

    bool operator==(const SetupPaths&) const = default;
};

struct Settings {
    std::string language; // "en" or "ru"
    bool dark = true;
    bool reduce_motion = false;
    SetupPaths paths;
};

// What start-up gathers from the platform and the operating system.
struct StartupInputs {
    std::optional<std::string> preferred_language; // first of the user's preferred languages
    bool reduce_motion = false;
    std::optional<std::string> executable;         // path of the running executable
    pid_t pid = 0;
    base::Environment environment = base::Environment::process();
    // Candidate bundle paths for "Vantoria.app"; defaults to bundle::applications_targets.
    std::function<std::vector<std::string>(const base::Environment&)> candidates;
};

// The language rule without storing anything: "en" or "ru".
std::string language_rule(const std::optional<std::string>& preferred, const base::Environment& environment);

// Applies the language rule and stores the result process-wide; the first call wins.
std::string_view choose_language(const std::optional<std::string>& preferred,
                                 const base::Environment& environment = base::Environment::process());
// The stored language; "en" before choose_language has run.
std::string_view language();
void set_language_for_testing(std::string_view language);

bool dark_theme(const base::Environment& environment);

// Settles the whole configuration in its fixed order. Creates the chosen parent folder (and,
// for each candidate tried, its parent folder) as a side effect of the writability probe.
Settings settle(const StartupInputs& inputs);

} // namespace setup
