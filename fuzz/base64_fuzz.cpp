// libFuzzer target: the strict Base64 decoder.
#include "invariants.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_invariants::check_base64(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
