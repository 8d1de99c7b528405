#pragma once
// Releases signed with a fixed test key, and the latest-release reply that carries them.

#include "base/encoding.h"
#include "update/manifest.h"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

namespace testing_support {

inline const std::array<std::uint8_t, 32>& test_seed()
{
    static const std::array<std::uint8_t, 32> seed{7, 1, 7, 1, 2, 4, 1, 9, 8, 8, 3, 2, 1, 0, 5, 5,
                                                   6, 6, 7, 7, 8, 8, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    return seed;
}

inline std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> test_private_key()
{
    return {EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, test_seed().data(), test_seed().size()),
            EVP_PKEY_free};
}

// The public half of the test key.
inline manifest::PublicKey test_public_key()
{
    manifest::PublicKey key{};
    std::size_t length = key.size();
    EVP_PKEY_get_raw_public_key(test_private_key().get(), key.data(), &length);
    return key;
}

// Signs the release's message with the test key; an unsignable release gets a signature over
// nothing that verifies.
inline void sign(manifest::Release& release)
{
    const auto message = manifest::Signed::of(release).message();
    if (!message)
        throw std::runtime_error("unsignable release");
    auto key = test_private_key();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message->data()),
                   message->size());
    release.signature = base::encode_base64(signature);
}

// A signed release of a package with the given bytes.
inline manifest::Release signed_release(const std::string& id, const std::string& package)
{
    manifest::Release release;
    release.id = id;
    release.version = "2.1.0";
    release.build = 210;
    release.platform = "macos";
    release.arch = "x86_64";
    release.channel = "stable";
    release.size = package.size();
    release.sha256 = manifest::sha256_hex(package);
    sign(release);
    return release;
}

inline std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// {"release": {...}} as the server sends it.
inline std::string latest_json(const manifest::Release& r)
{
    std::string json = "{\"release\":{\"id\":" + json_string(r.id) + ",\"version\":" + json_string(r.version) +
                       ",\"build\":" + std::to_string(r.build) + ",\"platform\":" + json_string(r.platform) +
                       ",\"arch\":" + json_string(r.arch) + ",\"channel\":" + json_string(r.channel) +
                       ",\"size\":" + std::to_string(r.size) + ",\"sha256\":" + json_string(r.sha256) +
                       ",\"signature\":" + json_string(r.signature);
    if (r.url)
        json += ",\"url\":" + json_string(*r.url);
    return json + "}}";
}

} // namespace testing_support
