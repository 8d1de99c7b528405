#include "setup/release_settings.h"

#include "setup/build_config.h"

namespace setup {

namespace {
ReleaseSettings& storage()
{
    static ReleaseSettings settings{BUILD_RELEASE_KEY, BUILD_SERVER_ORIGIN};
    return settings;
}
} // namespace

const ReleaseSettings& release_settings()
{
    return storage();
}

void set_release_settings_for_testing(ReleaseSettings settings)
{
    storage() = std::move(settings);
}

} // namespace setup
