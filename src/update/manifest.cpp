/*
 * Rebuilds the signed message from a release record, checks the Ed25519 signature over it and
 * decides whether a reply may be used. judge is the outer step: it calls Release::verify, which
 * takes views with Signed::of, turns them into text with Signed::message and hands that text to
 * ed25519_verify. The notes enter the message through sha256_hex, the same digest code that
 * sha256_file ends with. Calls share no state, and a field that cannot be signed ends the check
 * before OpenSSL sees a key.
 */
#include "update/manifest.h"

#include "base/encoding.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

namespace manifest {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// Each field takes one line of the message, so a line break inside a value could pass for another
// field: a version of "1\nbuild:9" would add a second build line.
bool signable_line(std::string_view text)
{
    return !text.empty() && text.find_first_of("\n\r") == std::string_view::npos;
}

// Upper-case digits are refused rather than folded, because the text goes into the message exactly
// as received.
bool lower_hex_digest(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Finishes the digest, so the context must be initialised again before more data is added. For
// SHA-256 length becomes 32, and only those bytes of the larger buffer turn into 64 digits.
std::string digest_hex(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return base::to_hex({digest, length});
}

} // namespace

bool ed25519_verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature)
{
    if (signature.size() != 64)
        return false;
    const std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const MdContext context(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
    // digest here.
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Ed25519 takes the message in one call. Only 1 means a match; 0 and negative results both
    // count as failure.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

// The result holds views, so the release must outlive it and keep its strings unchanged.
Signed Signed::of(const Release& release)
{
    return {release.platform, release.arch,   release.channel, release.version,
            release.build,    release.sha256, release.notes};
}

std::optional<std::string> Signed::message() const
{
    for (const std::string_view line : {platform, arch, channel, version}) {
        if (!signable_line(line))
            return std::nullopt;
    }
    if (!lower_hex_digest(sha256) || build == 0)
        return std::nullopt;

    std::string text = "vantoria-update/1\n";
    const auto line = [&](std::string_view name, std::string_view value) {
        text.append(name).append(":").append(value).append("\n");
    };
    line("platform", platform);
    line("arch", arch);
    line("channel", channel);
    line("version", version);
    line("build", std::to_string(build));
    line("sha256", sha256);
    // Notes may contain line breaks, so their digest stands in for them. Empty notes still produce
    // this line, with the digest of zero bytes.
    line("notes-sha256", sha256_hex(notes));
    return text;
}

bool Release::verify(const PublicKey& key) const
{
    const std::optional<std::string> message = Signed::of(*this).message();
    if (!message)
        return false;
    const auto signature_bytes = base::decode_base64(signature);
    return signature_bytes && ed25519_verify(key, *message, *signature_bytes);
}

std::optional<PublicKey> decode_key(std::string_view text)
{
    const auto bytes = base::decode_base64(text);
    // The exact size check keeps the copy below within the 32-byte array.
    if (!bytes || bytes->size() != PublicKey().size())
        return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool valid_release_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

Verdict judge(const Latest& latest, const PublicKey& key, std::string_view platform, std::string_view arch)
{
    if (!latest.release)
        return Verdict::NoRelease;
    const Release& release = *latest.release;
    if (release.platform != platform || release.arch != arch)
        return Verdict::NoRelease;
    if (!release.verify(key))
        return Verdict::BadSignature;
    // The signature does not cover the id, so a release that verifies can still carry an
    // unacceptable one.
    if (!valid_release_id(release.id))
        return Verdict::BadId;
    return Verdict::Accepted;
}

std::string sha256_hex(std::string_view bytes)
{
    const MdContext context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return digest_hex(context.get());
}

base::Result<std::string, int> sha256_file(const std::string& path)
{
    constexpr std::size_t k_chunk = 65536;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::fail(errno);
    const MdContext context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(k_chunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int error = errno;
            ::close(fd);
            return base::fail(error);
        }
        if (n == 0)
            break;
        // Only the n bytes just read are hashed. A 70000-byte file can arrive as 65536 and then
        // 4464 bytes, leaving old data in the rest of the buffer.
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest_hex(context.get());
}

} // namespace manifest
