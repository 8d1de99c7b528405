/*
 * Checks that the font files compiled into the program and the copies in the source tree both hash
 * to the committed checksum list. The list is parsed into a map from file name to hex digest, and
 * each embedded slot looks itself up there by name. The licence has no slot, so only its copy on
 * disk is hashed.
 */
#include "setup/ui/text/text_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>

namespace {

std::string sha256_hex(const unsigned char* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    std::ostringstream hex;
    // High half of each byte first, in lower case: 0xA7 becomes "a7". The digests are compared as
    // strings, so the case has to match the list.
    for (unsigned i = 0; i < length; ++i)
        hex << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
    return hex.str();
}

std::map<std::string, std::string> committed_sums()
{
    std::istringstream lines(testing_support::read_file(std::string(VANTORIA_SOURCE_DIR) + "/assets/fonts/SHA256SUMS"));
    std::map<std::string, std::string> sums;
    std::string digest;
    std::string name;
    // Extraction splits on whitespace, so each line must be a digest and then a name without
    // spaces.
    while (lines >> digest >> name)
        sums[name] = digest;
    return sums;
}

TEST(Fonts, EmbeddedFacesAreTheCommittedFiles)
{
    const auto sums = committed_sums();
    ASSERT_EQ(sums.size(), 6u); // five faces and the licence
    for (std::size_t slot = 0; slot < text::k_embedded_face_count; ++slot) {
        const std::string name(text::embedded_font_name(slot));
        const auto bytes = text::embedded_font_file(slot);
        // Has to stop the test here, since at() below throws for a name that is not listed.
        ASSERT_TRUE(sums.count(name)) << name;
        EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), sums.at(name)) << name << " as embedded";
        const std::string file = testing_support::read_file(std::string(VANTORIA_SOURCE_DIR) + "/assets/fonts/" + name);
        EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(file.data()), file.size()), sums.at(name))
            << name << " as committed";
    }
    const std::string licence = testing_support::read_file(std::string(VANTORIA_SOURCE_DIR) + "/assets/fonts/OFL.txt");
    EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(licence.data()), licence.size()), sums.at("OFL.txt"));
}

} // namespace
