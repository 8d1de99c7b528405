#pragma once
// A trust for tests that records every chain and host it is asked about, and the certificates of a
// PEM file as the TLS layer hands them over.

#include "update/trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Every certificate of a PEM file, in DER, in file order.
inline remote::CertificateChain der_certificates(const std::string& pem_file)
{
    remote::CertificateChain chain;
    FILE* file = std::fopen(pem_file.c_str(), "r");
    if (!file)
        return chain;
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        chain.emplace_back(der, der + length);
        OPENSSL_free(der);
        X509_free(certificate);
    }
    std::fclose(file);
    return chain;
}

// Records what it is asked; refuses with its own reason when it has one, else asks the system.
class RecordingTrust : public remote::Trust {
public:
    explicit RecordingTrust(std::string refusal = {})
        : m_refusal(std::move(refusal))
    {
    }

    base::Result<void, std::string> evaluate(const remote::CertificateChain& chain,
                                             const std::string& host) const override
    {
        {
            std::lock_guard lock(m_mutex);
            m_asked.push_back({chain, host});
        }
        if (!m_refusal.empty())
            return base::fail(m_refusal);
        return remote::system_trust()->evaluate(chain, host);
    }

    struct Asked {
        remote::CertificateChain chain;
        std::string host;
    };
    std::vector<Asked> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    // The hosts asked about, in order.
    std::vector<std::string> hosts() const
    {
        std::vector<std::string> hosts;
        for (const Asked& asked : this->asked())
            hosts.push_back(asked.host);
        return hosts;
    }

private:
    std::string m_refusal;
    mutable std::mutex m_mutex;
    mutable std::vector<Asked> m_asked;
};

} // namespace testing_support
