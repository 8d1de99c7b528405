#include "platform/mac/objc.h"
#include "platform/preferences.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace platform {

std::optional<std::string> preferred_language()
{
    id languages = mac::send(mac::cls("NSLocale"), "preferredLanguages");
    if (!languages || mac::send<unsigned long>(languages, "count") == 0)
        return std::nullopt;
    return mac::utf8(mac::send(languages, "firstObject"));
}

bool reduce_motion()
{
    id workspace = mac::send(mac::cls("NSWorkspace"), "sharedWorkspace");
    return workspace && mac::send<BOOL>(workspace, "accessibilityDisplayShouldReduceMotion") != mac::k_no;
}

std::optional<std::string> executable_path()
{
    char buffer[PATH_MAX];
    std::uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0)
        return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(buffer, resolved))
        return std::string(buffer);
    return std::string(resolved);
}

} // namespace platform
