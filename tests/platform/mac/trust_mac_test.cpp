// The Security-framework trust under the recording runtime: what it hands to the evaluation, how
// it reads the answer, and that every object it gets is released on every path.

#include "platform/mac/cf_test_support.h"
#include "update/trust.h"

#include <gtest/gtest.h>

namespace {

using cf_testing::CoreFoundationTest;
using remote::CertificateChain;

using TrustMac = CoreFoundationTest;

const CertificateChain k_chain = {{'l', 'e', 'a', 'f'}, {'i', 'n', 't', 'e', 'r'}, {'e', 'x', 't', 'r', 'a'}};

std::string verdict(const base::Result<void, std::string>& result)
{
    return result.has_value() ? "trusted" : "refused: " + result.error();
}

TEST_F(TrustMac, TheChainGoesLeafFirstWithTheServerPolicyForTheHost)
{
    for (const std::string host : {"updates.example", "127.0.0.1", "::1"}) {
        next_case();
        EXPECT_EQ(verdict(remote::system_trust()->evaluate(k_chain, host)), "trusted") << host;
        const auto evaluations = cf_double::evaluations();
        ASSERT_EQ(evaluations.size(), 1u) << host;
        EXPECT_EQ(evaluations[0].certificates, k_chain) << host;
        EXPECT_EQ(evaluations[0].host, host);
        EXPECT_TRUE(evaluations[0].server) << host;
        EXPECT_TRUE(evaluations[0].evaluated) << host;
        EXPECT_TRUE(all_released()) << host;
    }
}

TEST_F(TrustMac, EveryObjectIsReleasedOnEveryPath)
{
    const struct {
        const char* name;
        cf_double::SecurityScript script;
        CertificateChain chain;
        std::string expected;
    } cases[] = {
        {"trusted", {}, k_chain, "trusted"},
        {"refused with the system's reason", {{}, false, 0, true, false, "the certificate has expired"}, k_chain,
         "refused: the certificate has expired"},
        {"refused without a reason", {{}, false, 0, true, false, std::nullopt}, k_chain,
         "refused: the system does not trust the certificate"},
        {"refused with an empty reason", {{}, false, 0, true, false, ""}, k_chain,
         "refused: the system does not trust the certificate"},
        {"the second certificate cannot be read", {{1}, false, 0, true, true, std::nullopt}, k_chain,
         "refused: certificate 2 of the chain cannot be read"},
        {"no policy", {{}, true, 0, true, true, std::nullopt}, k_chain,
         "refused: the certificate check cannot be set up"},
        {"the trust object fails and still comes back", {{}, false, -50, true, true, std::nullopt}, k_chain,
         "refused: the certificate check cannot be set up"},
        {"the trust object fails and does not come back", {{}, false, -50, false, true, std::nullopt}, k_chain,
         "refused: the certificate check cannot be set up"},
        {"no certificate", {}, {}, "refused: the server presented no certificate"},
    };
    for (const auto& c : cases) {
        next_case();
        cf_double::security() = c.script;
        EXPECT_EQ(verdict(remote::system_trust()->evaluate(c.chain, "updates.example")), c.expected) << c.name;
        EXPECT_TRUE(all_released()) << c.name;
    }
    next_case();
    EXPECT_EQ(verdict(remote::system_trust()->evaluate(k_chain, "")),
              "refused: no host name to check the certificate against");
    EXPECT_TRUE(all_released());
}

TEST_F(TrustMac, TheSystemsReasonComesWholeWhateverItsLength)
{
    // Two bytes a character, so the longer ones pass any fixed buffer of 512 bytes.
    for (std::size_t characters : {1, 255, 256, 257, 2000}) {
        next_case();
        std::string reason;
        for (std::size_t i = 0; i < characters; ++i)
            reason += "\xD1\x8F"; // я
        cf_double::security().trusted = false;
        cf_double::security().refusal = reason;
        const auto result = remote::system_trust()->evaluate(k_chain, "updates.example");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), reason) << characters << " characters";
        EXPECT_TRUE(all_released()) << characters << " characters";
    }
}

} // namespace
