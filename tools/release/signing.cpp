/*
 * Turns a SignRequest into a release record with an Ed25519 signature, and reads the public half
 * out of a private key file. The text fields are checked first, then the package's size, and only
 * then is the key loaded, so a bad request fails without touching the key. The package is then
 * hashed and measured again, the record filled in, and the message derived from that record
 * signed. Each step returns early with an error text, so a caller gets a record only after its
 * signature has verified.
 */
#include "release/signing.h"

#include "base/encoding.h"
#include "base/environment.h"
#include "base/setup_error.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace release_tool {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

base::Result<Pkey, std::string> load_private_key(const std::string& key_file)
{
    std::FILE* file = std::fopen(key_file.c_str(), "rb");
    if (!file)
        return base::fail("cannot read the key " + key_file + ": " + base::os_error_text(errno));
    // With no callback given, OpenSSL's default one asks for the passphrase if the PEM is
    // encrypted. The file is closed before the result is checked, so both outcomes release it.
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return base::fail(key_file + " is not an Ed25519 private key as keygen writes it");
    return key;
}

// Ed25519 does its own hashing, so the digest argument stays null and the message is signed in one
// call, not fed in pieces. The signature is 64 raw bytes, returned as base64 text.
base::Result<std::string, std::string> sign_message(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    // Goes in as the room in the buffer and comes back as the bytes written, which must still be
    // 64.
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(context.get(), signature.data(), &length,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size())
            != 1
        || length != signature.size())
        return base::fail(std::string("signing failed"));
    return base::encode_base64(signature);
}

// Why the setup program would refuse these fields, or nothing.
std::optional<std::string> refusal(const SignRequest& r)
{
    if (!manifest::valid_release_id(r.id))
        return "the id must be 1 to 64 characters, each a letter A-Z or a-z, a digit, - or _";
    if (r.build == 0)
        return std::string("the build must not be 0");
    // These four must each be a single non-empty line. Notes are not listed because they may be
    // empty or span lines; they only have to be UTF-8.
    const std::pair<const char*, const std::string*> lines[] = {
        {"platform", &r.platform}, {"arch", &r.arch}, {"channel", &r.channel}, {"version", &r.version}};
    for (const auto& [name, value] : lines) {
        if (value->empty() || value->find_first_of("\r\n") != std::string::npos)
            return std::string("the ") + name + " must be one line of text, not empty";
    }
    for (const std::string* text : {&r.version, &r.platform, &r.arch, &r.channel, &r.notes}) {
        if (!base::is_valid_utf8(*text))
            return std::string("every text must be UTF-8");
    }
    if (r.published_at && !base::is_valid_utf8(*r.published_at))
        return std::string("every text must be UTF-8");
    // By URL rules a leading "//" names another host, so "/files/a.zip" passes while
    // "//host/a.zip" and "files/a.zip" are refused.
    if (r.url) {
        const std::string& url = *r.url;
        if (!url.starts_with("/") || url.starts_with("//") || !base::is_valid_utf8(url)
            || url.find_first_of("\r\n") != std::string::npos)
            return std::string("the url must be a path on the release server that starts with a single /");
    }
    return std::nullopt;
}

base::Result<std::uint64_t, std::string> package_size(const std::string& package)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted and the target's size
    // is measured.
    if (::stat(package.c_str(), &info) != 0)
        return base::fail("cannot read the package " + package + ": " + base::os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return base::fail(package + " is not a regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0)
        return base::fail("the package is empty");
    // The limit itself is allowed: 1073741824 bytes pass, one more is refused.
    if (size > k_max_package_size)
        return base::fail("the package is larger than 1 GiB (" + std::to_string(size) + " bytes)");
    return size;
}

} // namespace

base::Result<manifest::Release, std::string> sign_package(const SignRequest& request)
{
    if (const auto why = refusal(request))
        return base::fail(*why);
    const auto size = package_size(request.package);
    if (!size.has_value())
        return base::fail(size.error());
    auto key = load_private_key(request.key_file);
    if (!key.has_value())
        return base::fail(key.error());
    const auto digest = manifest::sha256_file(request.package);
    if (!digest.has_value())
        return base::fail("cannot read the package " + request.package + ": " + base::os_error_text(digest.error()));
    // A package that grew or shrank during hashing would give a record whose size and hash
    // describe different contents.
    const auto size_after = package_size(request.package);
    if (!size_after.has_value() || size_after.value() != size.value())
        return base::fail("the package changed while it was read");

    manifest::Release release;
    release.id = request.id;
    release.version = request.version;
    release.build = request.build;
    release.platform = request.platform;
    release.arch = request.arch;
    release.channel = request.channel;
    release.notes = request.notes;
    release.published_at = request.published_at;
    release.size = size.value();
    release.sha256 = digest.value();
    release.url = request.url;
    release.install = request.install;

    // The message is built from the record, not the request, so the fields have to be filled in
    // before this point.
    const auto message = manifest::Signed::of(release).message();
    if (!message)
        return base::fail(std::string("the release cannot be signed"));
    auto signature = sign_message(key.value().get(), *message);
    if (!signature.has_value())
        return base::fail(signature.error());
    release.signature = std::move(signature).value();

    // Checks the finished record against the public key derived from the same private key, so a
    // signature that doesn't match the record stops here instead of being printed.
    manifest::PublicKey public_key{};
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.value().get(), public_key.data(), &length) != 1 || !release.verify(public_key))
        return base::fail(std::string("the signature does not verify under the key's public half"));
    return release;
}

base::Result<manifest::PublicKey, std::string> public_key_of(const std::string& key_file)
{
    const auto key = load_private_key(key_file);
    if (!key.has_value())
        return base::fail(key.error());
    manifest::PublicKey public_key{};
    std::size_t length = public_key.size();
    // The length check makes sure the whole array was filled before it is handed out as a key.
    if (EVP_PKEY_get_raw_public_key(key.value().get(), public_key.data(), &length) != 1 || length != public_key.size())
        return base::fail(key_file + " holds no usable public key");
    return public_key;
}

} // namespace release_tool
