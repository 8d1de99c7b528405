// vantoria-setup-e2e: the setup program for end-to-end tests. It is the product's command line
// with one difference: the release key and server origin come from VANTORIA_TEST_RELEASE_KEY and
// VANTORIA_TEST_SERVER_ORIGIN, so a test can point it at its own loopback server and throwaway
// key. The product never reads these variables.

#include "setup/cli.h"
#include "setup/release_settings.h"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    setup::ReleaseSettings settings = setup::release_settings();
    if (const char* key = std::getenv("VANTORIA_TEST_RELEASE_KEY"))
        settings.release_key = key;
    if (const char* origin = std::getenv("VANTORIA_TEST_SERVER_ORIGIN"))
        settings.server_origin = origin;
    setup::set_release_settings_for_testing(std::move(settings));
    return setup::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
