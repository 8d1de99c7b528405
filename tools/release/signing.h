#pragma once
// Signing a package into a release record, as the release server would publish it.

#include "base/result.h"
#include "update/manifest.h"

#include <cstdint>
#include <optional>
#include <string>

namespace release_tool {

// A package larger than this is never installed.
inline constexpr std::uint64_t k_max_package_size = 1ull << 30;

struct SignRequest {
    std::string key_file; // the private key as keygen writes it (PEM, PKCS #8)
    std::string package;  // the ZIP file
    std::string id;
    std::string version;
    std::uint64_t build = 0;
    std::string platform = "macos";
    std::string arch = "x86_64";
    std::string channel = "stable";
    std::string notes;
    std::optional<std::string> url;
    std::optional<std::string> published_at;
    policy::Install install = policy::Install::Other;
};

// Measures and hashes the package and signs the release message. Refuses, with a message and
// before reading the key, every release the setup program would refuse: an id outside 1 to 64 of
// A-Z a-z 0-9 - _, build 0, an empty or multi-line platform, arch, channel or version, text that
// is not UTF-8, a url that is not a path starting with a single "/", and a package of 0 bytes or
// more than 1 GiB. The result verifies under the key's public half.
base::Result<manifest::Release, std::string> sign_package(const SignRequest& request);

class Options;
// The request that sign's options describe (--key, --package, --id, --version, --build and the
// optional fields), or a usage message.
base::Result<SignRequest, std::string> read_sign_request(const Options& options);

// The public half of the private key in a key file, or why it cannot be read.
base::Result<manifest::PublicKey, std::string> public_key_of(const std::string& key_file);

} // namespace release_tool
