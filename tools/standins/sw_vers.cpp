// sw_vers [-productVersion]: the system version this build stands in for. VANTORIA_SW_VERS in
// the environment replaces the built-in value (tests use it to play older and newer systems).

#include "standins/end_with_parent.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef VANTORIA_SW_VERS
#error "VANTORIA_SW_VERS must name the system version"
#endif

int main(int argc, char** argv)
{
    standins::end_with_parent();
    const char* configured = std::getenv("VANTORIA_SW_VERS");
    const char* version = configured ? configured : VANTORIA_SW_VERS;
    if (argc == 1) {
        std::printf("ProductName:\t\tmacOS\nProductVersion:\t\t%s\n", version);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "-productVersion") {
        std::printf("%s\n", version);
        return 0;
    }
    std::fputs("usage: sw_vers [-productVersion]\n", stderr);
    return 1;
}
