#pragma once
// Release records as the release server sends them, the signed release message, the release
// signature check and the package digest.

#include "base/result.h"
#include "update/policy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace manifest {

// An Ed25519 public key (RFC 8032).
using PublicKey = std::array<std::uint8_t, 32>;

// One published build. Plain value; owns its strings.
struct Release {
    std::string id;
    std::string version;
    std::uint64_t build = 0;
    std::string platform;
    std::string arch;
    std::string channel;
    std::string notes;                       // empty when absent
    std::optional<std::string> published_at; // free text, not interpreted
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature; // Base64 of the Ed25519 signature over the signed message
    std::optional<std::string> url;
    policy::Install install = policy::Install::Other;

    // True only when the release can be signed and its signature verifies under `key`. Never
    // says why it failed. id, published_at, size, url and install are not covered.
    bool verify(const PublicKey& key) const;
};

// Terms of a required update; carried, given no meaning by the setup program.
struct Required {
    std::uint64_t after = 0;
    policy::Calls calls = policy::Calls::Other;
    policy::Download download = policy::Download::Other;
};

// The reply of the latest-release request.
struct Latest {
    std::optional<Release> release; // none: the server has no release for this computer
    std::optional<std::uint64_t> check_after;
    std::optional<Required> required;
};

// The signed fields of a release. Views into the release they were taken from.
struct Signed {
    std::string_view platform;
    std::string_view arch;
    std::string_view channel;
    std::string_view version;
    std::uint64_t build = 0;
    std::string_view sha256;
    std::string_view notes;

    static Signed of(const Release& release);

    // The eight-line message that is signed, each line ending in a line feed:
    //   vantoria-update/1, platform:, arch:, channel:, version:, build: (decimal),
    //   sha256: (as received), notes-sha256: (hex SHA-256 of the notes' bytes).
    // Nothing when the release cannot be signed: platform, arch, channel or version empty or
    // holding a line feed or carriage return, sha256 not 64 lower-case hex digits, or build 0.
    std::optional<std::string> message() const;
};

// Reads the whole reply body of the latest-release request. Unknown keys are skipped (their
// values must still be well-formed), a repeated key, a missing required field or a value of the
// wrong type is an error, and a record may also be given as an array of its field values in
// declaration order. The error is the full message, ending in " at line L column C", for
// example "missing field `id` at line 1 column 14".
base::Result<Latest, std::string> read_latest(std::string_view body);

// Checks that the body is one well-formed JSON value of any kind, with the same reader, limits
// and messages as read_latest.
base::Result<void, std::string> read_any_json(std::string_view body);

// RELEASE_KEY as text: Base64 (white space around it ignored) of exactly 32 bytes.
std::optional<PublicKey> decode_key(std::string_view text);

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_release_id(std::string_view id);

// What the release lookup decides about a reply, checking in this order: a release is present,
// it is for this platform and architecture (exact comparison), its signature verifies, its id is
// acceptable.
enum class Verdict : std::uint8_t { Accepted, NoRelease, BadSignature, BadId };
Verdict judge(const Latest& latest, const PublicKey& key, std::string_view platform, std::string_view arch);

// The fixed details of the two rejections.
inline constexpr std::string_view k_bad_signature_text = "подпись выпуска не сошлась";
inline constexpr std::string_view k_bad_id_text = "у выпуска странный номер";

// Pure Ed25519 (RFC 8032, no pre-hashing): true when `signature` is a valid signature of
// `message` under `key`. A signature that is not 64 bytes is invalid.
bool ed25519_verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's content as 64 lower-case hex digits, read in 64 KiB pieces through one
// buffer. The error is the error number of the failed open or read (interrupted reads included:
// nothing is retried).
base::Result<std::string, int> sha256_file(const std::string& path);

} // namespace manifest
