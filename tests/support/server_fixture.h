#pragma once
// A GoogleTest fixture for tests that talk to the loopback servers: one certificate authority
// per test program, trusted as the system store would be, and a client on a fresh event loop.

#include "support/test_servers.h"
#include "update/remote.h"

#include <gtest/gtest.h>

namespace testing_support {

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ca = new TestCa();
        trust_only(*s_ca);
    }
    static void TearDownTestSuite()
    {
        delete s_ca;
        s_ca = nullptr;
    }
    static const TestCa& ca() { return *s_ca; }

    // A client of origin with no proxy unless env names one. The limits are shorter than the real
    // ones but leave room for a loaded machine; tests of the limits pass their own.
    std::shared_ptr<remote::Server> client(const std::string& origin, std::map<std::string, std::string> env = {},
                                           remote::Limits limits = {std::chrono::milliseconds(5000),
                                                                    std::chrono::milliseconds(5000)})
    {
        auto created = remote::Server::create(origin, m_loop, {limits, base::Environment::from(std::move(env))});
        EXPECT_TRUE(created.has_value());
        return created.value();
    }

    std::shared_ptr<remote::EventLoop> m_loop = remote::EventLoop::create().value();

private:
    static inline TestCa* s_ca = nullptr;
};

} // namespace testing_support
