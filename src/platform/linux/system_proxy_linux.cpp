// Linux desktops keep their proxy settings each in a place of its own; the program reads only the
// environment variables there, so the system's answer is always a direct connection.

#include "update/system_proxy.h"

namespace remote {

std::string system_proxy_for(const std::string&) { return {}; }

} // namespace remote
