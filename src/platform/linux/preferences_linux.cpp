#include "platform/preferences.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace platform {

namespace {
std::optional<std::string> locale_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    std::string text(value);
    if (text == "C" || text == "POSIX" || text.rfind("C.", 0) == 0)
        return std::nullopt;
    return text;
}
} // namespace

// LANGUAGE is a colon-separated priority list; the locale variables follow in the order the
// C library consults them for messages.
std::optional<std::string> preferred_language()
{
    if (auto list = locale_value("LANGUAGE")) {
        std::size_t start = 0;
        while (start <= list->size()) {
            std::size_t end = list->find(':', start);
            if (end == std::string::npos)
                end = list->size();
            std::string first = list->substr(start, end - start);
            if (!first.empty() && first != "C" && first != "POSIX")
                return first;
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto value = locale_value(name))
            return value;
    return std::nullopt;
}

// Linux desktops have no single switch for it; VANTORIA_REDUCE_MOTION=1 stands in.
bool reduce_motion()
{
    const char* value = std::getenv("VANTORIA_REDUCE_MOTION");
    return value && std::string(value) == "1";
}

std::optional<std::string> executable_path()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace platform
