#include "platform/mac/objc.h"
#include "platform/preferences.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace platform {

std::optional<std::string> preferred_language()
{
    // Start-up asks before the application and its event loop exist, so no pool would take the
    // autoreleased list and its strings.
    void* pool = objc_autoreleasePoolPush();
    std::optional<std::string> first;
    id languages = mac::send(mac::cls("NSLocale"), "preferredLanguages");
    if (languages && mac::send<unsigned long>(languages, "count") != 0)
        first = mac::utf8(mac::send(languages, "firstObject"));
    objc_autoreleasePoolPop(pool);
    return first;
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
