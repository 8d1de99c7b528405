// libFuzzer target: latest-release replies.
#include "invariants.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_invariants::check_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
