#include "setup/config.h"

#include "base/text.h"
#include "update/bundle.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace setup {

namespace {

std::optional<std::string> valid_text(const base::Environment& environment, const std::string& name)
{
    auto value = environment.get(name);
    if (!value || !base::is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

std::mutex g_language_mutex;
const char* g_language = "en"; // always one of the two literals
bool g_language_chosen = false;

// Creates the candidate's parent and proves it writable with an exclusively created probe file.
bool probe_candidate(const std::string& candidate, pid_t pid)
{
    auto parent = bundle::parent(candidate);
    if (!parent)
        return false;
    std::error_code ec;
    if (!parent->empty()) {
        std::filesystem::create_directories(*parent, ec);
        if (ec)
            return false;
    }
    const std::string probe = bundle::join(*parent, ".vantoria-probe-" + std::to_string(pid));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

SetupPaths settle_paths(const StartupInputs& inputs)
{
    const base::Environment& env = inputs.environment;
    const auto home = env.get("HOME");
    const auto sandbox = env.get("VANTORIA_SETUP_SANDBOX");
    if (sandbox && !sandbox->empty()) {
        return {bundle::join(bundle::join(*sandbox, "Applications"), "Vantoria.app"), bundle::join(*sandbox, "Caches"),
                true};
    }

    SetupPaths paths;
    paths.sandbox = false;
    const std::string home_dir = (home && !home->empty()) ? *home : std::string("/tmp");
    paths.cache_directory = bundle::join(home_dir, "Library/Caches/Vantoria/Setup");

    if (inputs.executable) {
        if (auto own = bundle::of_executable(*inputs.executable)) {
            // Paths are tested as text: bytes that are not UTF-8 read as U+FFFD.
            const std::string text = base::utf8_lossy(*own);
            if (text.rfind("/Volumes/", 0) != 0 && text.find("/AppTranslocation/") == std::string::npos) {
                paths.target = *own;
                return paths;
            }
        }
    }

    const auto candidates = inputs.candidates ? inputs.candidates(env) : bundle::applications_targets("Vantoria.app", env);
    for (const auto& candidate : candidates) {
        if (probe_candidate(candidate, inputs.pid)) {
            paths.target = candidate;
            return paths;
        }
    }
    paths.target = candidates.empty() ? std::string() : candidates.front();
    return paths;
}

} // namespace

std::string language_rule(const std::optional<std::string>& preferred, const base::Environment& environment)
{
    std::string language = "en";
    if (preferred && preferred->size() >= 2 && preferred->compare(0, 2, "ru") == 0)
        language = "ru";
    if (auto forced = valid_text(environment, "VANTORIA_SETUP_LANG")) {
        if (*forced == "ru" || *forced == "en")
            language = *forced;
    }
    return language;
}

std::string_view choose_language(const std::optional<std::string>& preferred, const base::Environment& environment)
{
    std::lock_guard lock(g_language_mutex);
    if (!g_language_chosen) {
        g_language = language_rule(preferred, environment) == "ru" ? "ru" : "en";
        g_language_chosen = true;
    }
    return g_language;
}

std::string_view language()
{
    std::lock_guard lock(g_language_mutex);
    return g_language;
}

void set_language_for_testing(std::string_view language)
{
    std::lock_guard lock(g_language_mutex);
    g_language = language == "ru" ? "ru" : "en";
    g_language_chosen = true;
}

bool dark_theme(const base::Environment& environment)
{
    const auto theme = valid_text(environment, "VANTORIA_SETUP_THEME");
    return !(theme && *theme == "light");
}

Settings settle(const StartupInputs& inputs)
{
    Settings settings;
    settings.language = std::string(choose_language(inputs.preferred_language, inputs.environment));
    settings.dark = dark_theme(inputs.environment);
    settings.reduce_motion = inputs.reduce_motion;
    settings.paths = settle_paths(inputs);
    return settings;
}

} // namespace setup
