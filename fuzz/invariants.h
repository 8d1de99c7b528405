#pragma once
// What must hold for any input, checked by the fuzz targets and by the test that replays their
// corpus. A broken invariant aborts, so the fuzzer keeps the input.

#include "base/encoding.h"
#include "update/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz_invariants {

[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline bool ends_with_position(const std::string& message)
{
    const std::size_t at = message.rfind(" at line ");
    const std::size_t column = message.rfind(" column ");
    return at != std::string::npos && column != std::string::npos && column > at
        && message.find_first_not_of("0123456789", column + 8) == std::string::npos && column + 8 < message.size();
}

inline void check_reply(std::string_view body)
{
    const auto latest = manifest::read_latest(body);
    const auto any = manifest::read_any_json(body);
    if (latest.has_value() && !any.has_value())
        broken("a readable reply is not well-formed JSON");
    if (!latest.has_value() && !ends_with_position(latest.error()))
        broken("a reader message without its position");
    if (latest.has_value() && latest.value().release) {
        const manifest::Release& release = *latest.value().release;
        // The first public key of RFC 8032, whose private half is public: nothing here signs with it.
        const manifest::PublicKey key{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                      0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                      0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
        if (release.verify(key))
            broken("a forged signature verified");
        const auto message = manifest::Signed::of(release).message();
        if (message && (message->size() < 18 || message->back() != '\n'))
            broken("a signed message that is not whole lines");
    }
}

inline void check_base64(std::string_view text)
{
    const auto bytes = base::decode_base64(text);
    if (!bytes)
        return;
    // Padding and unused bits are fixed, so each byte string has exactly one accepted text.
    if (base::encode_base64(*bytes) != base::trim_unicode_space(text))
        broken("decoded bytes do not encode back to the text");
}

} // namespace fuzz_invariants
