#include "platform/mac/messages.h"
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
    id languages = mac::msg::preferred_languages();
    if (languages && mac::msg::count(languages) != 0)
        first = mac::utf8(mac::msg::first_object(languages));
    objc_autoreleasePoolPop(pool);
    return first;
}

bool reduce_motion()
{
    id workspace = mac::msg::shared_workspace();
    return workspace && mac::msg::should_reduce_motion(workspace) != mac::k_no;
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
