// The system's trust on macOS: the chain the server presented and the request's host name go to
// the Security framework's trust evaluation for TLS servers, so the system's and the user's trust
// settings (the keychains, roots installed by the user or by device management, roots marked as
// not trusted) decide.

#include "platform/mac/security.h"
#include "update/trust.h"

#include <memory>
#include <string>
#include <vector>

namespace remote {

namespace {

using mac::Owned;

const char* const k_not_trusted = "the system does not trust the certificate";
const char* const k_not_set_up = "the certificate check cannot be set up";

// The system's own words for why it refused, whatever their length.
std::string describe(CFErrorRef error)
{
    if (!error)
        return k_not_trusted;
    const Owned<CFStringRef> description(CFErrorCopyDescription(error));
    auto text = mac::cf_utf8(description.get());
    return text && !text->empty() ? std::move(*text) : std::string(k_not_trusted);
}

class SecurityTrust final : public Trust {
public:
    base::Result<void, std::string> evaluate(const CertificateChain& chain, const std::string& host) const override
    {
        if (chain.empty())
            return base::fail(std::string("the server presented no certificate"));
        if (host.empty())
            return base::fail(std::string("no host name to check the certificate against"));

        // The server's own certificate first, the others in the order it sent them: the
        // evaluation takes the first as the one to check and the rest as candidates for the path.
        std::vector<Owned<SecCertificateRef>> certificates;
        std::vector<const void*> values;
        for (const Certificate& der : chain) {
            const Owned<CFDataRef> data(CFDataCreate(nullptr, der.data(), static_cast<CFIndex>(der.size())));
            Owned<SecCertificateRef> certificate(data ? SecCertificateCreateWithData(nullptr, data.get()) : nullptr);
            if (!certificate)
                return base::fail("certificate " + std::to_string(certificates.size() + 1) +
                                  " of the chain cannot be read");
            values.push_back(certificate.get());
            certificates.push_back(std::move(certificate));
        }
        const Owned<CFArrayRef> array(
            CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks));
        // An address goes in as the policy's host too: the evaluation then matches it against the
        // certificate's addresses.
        const Owned<CFStringRef> name = mac::cf_string(host);
        const Owned<SecPolicyRef> policy(name ? SecPolicyCreateSSL(true, name.get()) : nullptr);
        if (!array || !policy)
            return base::fail(std::string(k_not_set_up));

        // Owned before the status is looked at: a failed creation may still hand back an object.
        SecTrustRef made = nullptr;
        const OSStatus status = SecTrustCreateWithCertificates(array.get(), policy.get(), &made);
        const Owned<SecTrustRef> trust(made);
        if (status != mac::k_no_error || !trust)
            return base::fail(std::string(k_not_set_up));
        CFErrorRef error = nullptr;
        const bool trusted = SecTrustEvaluateWithError(trust.get(), &error);
        const Owned<CFErrorRef> error_owner(error);
        if (!trusted)
            return base::fail(describe(error));
        return {};
    }
};

} // namespace

std::shared_ptr<const Trust> system_trust()
{
    static const auto trust = std::make_shared<const SecurityTrust>();
    return trust;
}

} // namespace remote
