#include "base/encoding.h"
#include "support/temp_dir.h"
#include "update/manifest.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>

namespace {

using manifest::PublicKey;
using manifest::Release;

std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

PublicKey key_of(std::string_view hex)
{
    const auto bytes = from_hex(hex);
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Signs with the private half of the first RFC 8032 test key.
std::vector<std::uint8_t> sign(std::string_view message)
{
    const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return signature;
}

const PublicKey k_key = key_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
constexpr const char* k_sha = "5d41402abc4b2a76b9719d911017c592aaf4c0d5e8c2a7a6f0d1b5c9e2f3a4b5";

Release sample_release()
{
    Release r;
    r.id = "r-512";
    r.version = "2.1.0";
    r.build = 210;
    r.platform = "macos";
    r.arch = "x86_64";
    r.channel = "stable";
    r.notes = "Исправления";
    r.size = 140000000;
    r.sha256 = k_sha;
    return r;
}

Release signed_release()
{
    Release r = sample_release();
    r.signature = base::encode_base64(sign(*manifest::Signed::of(r).message()));
    return r;
}

TEST(Ed25519, Rfc8032VectorsVerifyAndAFlippedBitDoesNot)
{
    const struct {
        const char* key;
        const char* message;
        const char* signature;
    } vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
         "2aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
         "d28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const PublicKey key = key_of(v.key);
        const auto bytes = from_hex(v.message);
        const std::string message(bytes.begin(), bytes.end());
        const auto signature = from_hex(v.signature);
        EXPECT_TRUE(manifest::ed25519_verify(key, message, signature)) << v.key;
        for (const std::size_t bit : {0u, 255u, 256u, 511u}) {
            auto flipped = signature;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(manifest::ed25519_verify(key, message, flipped)) << v.key << " bit " << bit;
        }
        PublicKey other = key;
        other[0] ^= 1;
        EXPECT_FALSE(manifest::ed25519_verify(other, message, signature)) << v.key;
        EXPECT_FALSE(manifest::ed25519_verify(key, message + "x", signature)) << v.key;
        EXPECT_FALSE(manifest::ed25519_verify(key, message, std::span(signature).first(63))) << v.key;
    }
}

TEST(SignedMessage, EightLinesInTheFixedOrder)
{
    const std::string expected = std::string("vantoria-update/1\n"
                                             "platform:macos\n"
                                             "arch:x86_64\n"
                                             "channel:stable\n"
                                             "version:2.1.0\n"
                                             "build:210\n"
                                             "sha256:")
        + k_sha + "\nnotes-sha256:" + manifest::sha256_hex("Исправления") + "\n";
    EXPECT_EQ(manifest::Signed::of(sample_release()).message(), expected);

    Release absent = sample_release();
    absent.notes.clear();
    EXPECT_NE(manifest::Signed::of(absent).message()->find(
                  "notes-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"),
              std::string::npos);
}

TEST(SignedMessage, UnsignableReleasesHaveNoMessage)
{
    const struct {
        const char* what;
        void (*change)(Release&);
    } cases[] = {
        {"empty platform", [](Release& r) { r.platform.clear(); }},
        {"platform with carriage return", [](Release& r) { r.platform = "macos\r"; }},
        {"arch with line feed", [](Release& r) { r.arch = "x86\n64"; }},
        {"empty channel", [](Release& r) { r.channel.clear(); }},
        {"empty version", [](Release& r) { r.version.clear(); }},
        {"upper-case sha256", [](Release& r) { r.sha256 = "5D41402ABC4B2A76B9719D911017C592AAF4C0D5E8C2A7A6F0D1B5C9E2F3A4B5"; }},
        {"short sha256", [](Release& r) { r.sha256.pop_back(); }},
        {"long sha256", [](Release& r) { r.sha256 += "0"; }},
        {"build 0", [](Release& r) { r.build = 0; }},
    };
    for (const auto& c : cases) {
        Release r = sample_release();
        c.change(r);
        EXPECT_FALSE(manifest::Signed::of(r).message()) << c.what;
    }
}

TEST(ReleaseVerify, UnsignableReleasesFailEvenWithASignatureOverTheirText)
{
    // Signatures made over exactly the text such a release would give, had it been signable.
    const auto text_of = [](const Release& r) {
        return "vantoria-update/1\nplatform:" + r.platform + "\narch:" + r.arch + "\nchannel:" + r.channel
            + "\nversion:" + r.version + "\nbuild:" + std::to_string(r.build) + "\nsha256:" + r.sha256
            + "\nnotes-sha256:" + manifest::sha256_hex(r.notes) + "\n";
    };
    Release upper = sample_release();
    upper.sha256 = "5D41402ABC4B2A76B9719D911017C592AAF4C0D5E8C2A7A6F0D1B5C9E2F3A4B5";
    Release build_zero = sample_release();
    build_zero.build = 0;
    Release carriage_return = sample_release();
    carriage_return.platform = "macos\r";
    for (Release* r : {&upper, &build_zero, &carriage_return}) {
        r->signature = base::encode_base64(sign(text_of(*r)));
        EXPECT_FALSE(r->verify(k_key)) << text_of(*r);
    }
    Release sound = sample_release();
    sound.signature = base::encode_base64(sign(text_of(sound)));
    EXPECT_TRUE(sound.verify(k_key));
}

TEST(ReleaseVerify, SignatureCoversTheSignedFieldsOnly)
{
    const struct {
        const char* what;
        void (*change)(Release&);
        bool verifies;
    } cases[] = {
        {"unchanged", [](Release&) {}, true},
        {"other id", [](Release& r) { r.id = "../x"; }, true},
        {"other size", [](Release& r) { r.size = 1; }, true},
        {"url added", [](Release& r) { r.url = "/elsewhere"; }, true},
        {"published_at added", [](Release& r) { r.published_at = "today"; }, true},
        {"install changed", [](Release& r) { r.install = policy::Install::Start; }, true},
        {"spaces around the signature", [](Release& r) { r.signature = "  " + r.signature + " "; }, true},
        {"trailing newline", [](Release& r) { r.signature += "\n"; }, true},
        {"newline inside", [](Release& r) { r.signature.insert(20, "\n"); }, false},
        {"padding removed", [](Release& r) { r.signature.pop_back(); }, false},
        {"not Base64", [](Release& r) { r.signature[5] = '*'; }, false},
        {"empty signature", [](Release& r) { r.signature.clear(); }, false},
        {"other version", [](Release& r) { r.version = "2.1.1"; }, false},
        {"other build", [](Release& r) { r.build = 211; }, false},
        {"other platform", [](Release& r) { r.platform = "Macos"; }, false},
        {"other arch", [](Release& r) { r.arch = "arm64"; }, false},
        {"other channel", [](Release& r) { r.channel = "beta"; }, false},
        {"other notes", [](Release& r) { r.notes = "Исправления!"; }, false},
        {"other sha256", [](Release& r) { r.sha256[0] = '6'; }, false},
    };
    for (const auto& c : cases) {
        Release r = signed_release();
        c.change(r);
        EXPECT_EQ(r.verify(k_key), c.verifies) << c.what;
    }
    EXPECT_FALSE(signed_release().verify(key_of("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")));
}

TEST(ReleaseVerify, AbsentAndEmptyNotesAreTheSameMessage)
{
    const auto read_release = [](const std::string& notes_field) {
        const std::string body = R"({"release":{"id":"r","version":"1","build":1,"platform":"macos","arch":"x86_64",)"
                                 R"("channel":"stable","size":1,"sha256":")"
            + std::string(k_sha) + R"(","signature":"")" + notes_field + "}}";
        auto result = manifest::read_latest(body);
        EXPECT_TRUE(result.has_value()) << result.error();
        return *result.value().release;
    };
    Release absent = read_release("");
    Release empty = read_release(R"(,"notes":"")");
    EXPECT_EQ(manifest::Signed::of(absent).message(), manifest::Signed::of(empty).message());
    empty.signature = base::encode_base64(sign(*manifest::Signed::of(absent).message()));
    EXPECT_TRUE(empty.verify(k_key));
}

TEST(Judge, LookupDecidesInItsOrder)
{
    const auto latest_with = [](void (*change)(Release&)) {
        manifest::Latest latest;
        latest.release = signed_release();
        change(*latest.release);
        return latest;
    };
    const struct {
        const char* what;
        manifest::Latest latest;
        manifest::Verdict verdict;
    } cases[] = {
        {"no release", manifest::Latest{}, manifest::Verdict::NoRelease},
        {"accepted", latest_with([](Release&) {}), manifest::Verdict::Accepted},
        {"other arch", latest_with([](Release& r) { r.arch = "arm64"; }), manifest::Verdict::NoRelease},
        {"capital platform", latest_with([](Release& r) { r.platform = "Macos"; }), manifest::Verdict::NoRelease},
        {"bad id", latest_with([](Release& r) { r.id = "../x"; }), manifest::Verdict::BadId},
        {"id of 65", latest_with([](Release& r) { r.id = std::string(65, 'a'); }), manifest::Verdict::BadId},
        {"id of 64", latest_with([](Release& r) { r.id = std::string(64, 'a'); }), manifest::Verdict::Accepted},
        {"bad signature and bad id", latest_with([](Release& r) {
             r.id = "";
             r.build = 9;
         }),
         manifest::Verdict::BadSignature},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest::judge(c.latest, k_key, "macos", "x86_64"), c.verdict) << c.what;
}

TEST(ValidReleaseId, LettersDigitsDashUnderscoreUpTo64Bytes)
{
    for (const std::string& id : std::vector<std::string>{"a", "r-512", "R_1-z9", std::string(64, 'Z')})
        EXPECT_TRUE(manifest::valid_release_id(id)) << id;
    for (const std::string& id : std::vector<std::string>{"", "../x", "a.b", "a b", "a/b", std::string(65, 'a'), std::string("\xc3\xa9"),
                                 std::string("a\0b", 3)})
        EXPECT_FALSE(manifest::valid_release_id(id)) << id;
}

TEST(DecodeKey, ExactlyThirtyTwoBytes)
{
    const std::string key = base::encode_base64(k_key);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(manifest::decode_key(" " + key + "\n"), k_key);
    EXPECT_FALSE(manifest::decode_key(base::encode_base64(std::vector<std::uint8_t>(31))));
    EXPECT_FALSE(manifest::decode_key(base::encode_base64(std::vector<std::uint8_t>(33))));
    EXPECT_FALSE(manifest::decode_key(""));
}

TEST(Sha256File, StreamsTheWholeFile)
{
    testing_support::TempDir dir;
    testing_support::write_file(dir / "empty", "");
    EXPECT_EQ(manifest::sha256_file((dir / "empty").string()).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string content;
    for (int i = 0; i < 200'000; ++i)
        content.push_back(static_cast<char>(i * 7));
    for (const std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, content.size()}) {
        testing_support::write_file(dir / "p", content.substr(0, size));
        EXPECT_EQ(manifest::sha256_file((dir / "p").string()).value(), manifest::sha256_hex(content.substr(0, size)))
            << size;
    }
    EXPECT_EQ(manifest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, ReportsTheSystemErrorAndCreatesNothing)
{
    testing_support::TempDir dir;
    const auto missing = manifest::sha256_file((dir / "missing").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    const auto directory = manifest::sha256_file(dir.str());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), EISDIR);
}

} // namespace
