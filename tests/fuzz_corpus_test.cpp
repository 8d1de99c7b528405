// Replays the fuzz corpus, crash inputs kept there included, through the fuzz targets' invariants.

#include "fuzz/invariants.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::vector<std::filesystem::path> corpus(const std::string& name)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(VANTORIA_SOURCE_DIR "/fuzz/corpus/" + name))
        files.push_back(entry.path());
    return files;
}

TEST(FuzzCorpus, RepliesKeepTheReaderInvariants)
{
    const auto files = corpus("manifest");
    EXPECT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        fuzz_invariants::check_reply(testing_support::read_file(file));
    }
}

TEST(FuzzCorpus, Base64TextsKeepTheDecoderInvariants)
{
    const auto files = corpus("base64");
    EXPECT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        fuzz_invariants::check_base64(testing_support::read_file(file));
    }
}

} // namespace
