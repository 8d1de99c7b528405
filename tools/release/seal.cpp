// seal APP: writes the seal of the bundle APP and of every bundle nested in it, which the
// setup program's signature check verifies after unpacking.

#include "release/commands.h"
#include "release/options.h"
#include "standins/seal.h"

namespace release_tool {

int seal(const Arguments& arguments)
{
    constexpr std::string_view name = "seal";
    const auto options = Options::parse(arguments, {});
    if (!options.has_value())
        return usage_error(name, options.error());
    if (options.value().positional().size() != 1)
        return usage_error(name, "expected one bundle");
    if (auto written = seal::write(options.value().positional().front()); !written.has_value())
        return failure(name, written.error());
    return k_exit_ok;
}

} // namespace release_tool
