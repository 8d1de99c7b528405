// The certificate chain a server presents, as the client hands it to the system's trust, and the
// trust's decisions, against nginx.

#include "update/remote.h"
#include "update/trust.h"

#include "support/recording_trust.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using remote::CertificateChain;
using remote::Failure;
using testing_support::der_certificates;
using testing_support::NginxServer;
using testing_support::RecordingTrust;
using testing_support::ServerIdentity;
using testing_support::TestCa;

namespace {

class Trust : public testing_support::ServerTest {
protected:
    base::Result<remote::Reply, Failure> fetch(const std::string& origin,
                                               std::shared_ptr<const remote::Trust> trust = remote::system_trust())
    {
        auto server = remote::Server::create(origin, m_loop, {{5000ms, 5000ms}, base::Environment::from({}), trust});
        EXPECT_TRUE(server.has_value());
        auto reply = server.value()->get("/v1/updates/latest");
        if (!reply.has_value())
            return base::fail(remote::offline(reply.error()));
        return std::move(reply).value();
    }

    static std::string origin(const std::string& host, const NginxServer& nginx)
    {
        return "https://" + host + ":" + std::to_string(nginx.port());
    }

    void SetUp() override { testing_support::write_file(m_root / "v1/updates/latest", "{}"); }

    testing_support::TempDir m_root;
};

TEST_F(Trust, TheWholePresentedChainAndTheRequestsHostGoToTheTrust)
{
    // Only the root is trusted: the intermediate must come from what the server presented.
    const ServerIdentity identity = ca().issue("DNS:localhost", 2, TestCa::Signer::Intermediate);
    NginxServer nginx(m_root.path(), identity);
    const auto trust = std::make_shared<RecordingTrust>();
    auto reply = fetch(origin("localhost", nginx), trust);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply.value().body, "{}");

    const auto asked = trust->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "localhost");
    const CertificateChain presented = der_certificates(identity.cert_file);
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_TRUE(asked[0].chain == presented) << "the server's own certificate first, then the intermediate";
}

TEST_F(Trust, ChainsTheTrustRefusesEndOfflineBeforeAnyRequest)
{
    TestCa stranger;
    const struct {
        std::string name;
        ServerIdentity identity;
        std::string host;
        std::shared_ptr<const remote::Trust> trust;
        std::string refusal; // empty: trusted
    } cases[] = {
        {"trusted", ca().identity(), "127.0.0.1", remote::system_trust(), ""},
        {"trusted by name", ca().identity(), "localhost", remote::system_trust(), ""},
        {"unknown authority", stranger.identity(), "127.0.0.1", remote::system_trust(),
         "unable to get local issuer certificate"},
        {"other host name", ca().issue("DNS:other.example", 2), "localhost", remote::system_trust(),
         "hostname mismatch"},
        {"other address", ca().issue("DNS:localhost", 2), "127.0.0.1", remote::system_trust(), "IP address mismatch"},
        {"expired", ca().issue("IP:127.0.0.1", -1), "127.0.0.1", remote::system_trust(), "certificate has expired"},
        {"refused by the system", ca().identity(), "127.0.0.1", std::make_shared<RecordingTrust>("marked as not trusted"),
         "marked as not trusted"},
    };
    for (const auto& c : cases) {
        NginxServer nginx(m_root.path(), c.identity);
        auto reply = fetch(origin(c.host, nginx), c.trust);
        if (c.refusal.empty()) {
            ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().text();
            continue;
        }
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error().kind(), Failure::Kind::Offline) << c.name;
        EXPECT_NE(reply.error().text().find("certificate not trusted: " + c.refusal), std::string::npos)
            << c.name << ": " << reply.error().text();
        EXPECT_EQ(nginx.access_log(), "") << c.name;
    }
}

TEST_F(Trust, ChainsThatCannotBeReadAreNeverTrusted)
{
    const CertificateChain good = der_certificates(ca().cert_file());
    ASSERT_EQ(good.size(), 1u);
    remote::Certificate trailing = good[0];
    trailing.push_back(0);
    const struct {
        CertificateChain chain;
        std::string host;
        std::string refusal; // empty: trusted
    } cases[] = {
        {good, "localhost", ""},
        {{}, "localhost", "the server presented no certificate"},
        {{{0x30, 0x03, 0x01, 0x02, 0x03}}, "localhost", "certificate 1 of the chain cannot be read"},
        {{trailing}, "localhost", "certificate 1 of the chain cannot be read"},
        {{good[0], {0xde, 0xad}}, "localhost", "certificate 2 of the chain cannot be read"},
        {good, "", "no host name to check the certificate against"},
    };
    for (const auto& c : cases) {
        const auto verdict = remote::system_trust()->evaluate(c.chain, c.host);
        if (c.refusal.empty())
            EXPECT_TRUE(verdict.has_value()) << verdict.error();
        else
            EXPECT_EQ(verdict.has_value() ? "trusted" : verdict.error(), c.refusal);
    }
}

} // namespace
