// The system's trust on macOS: the chain the server presented and the request's host name go to
// the Security framework's trust evaluation for TLS servers, so the system's and the user's trust
// settings (the keychains, roots installed by the user or by device management, roots marked as
// not trusted) decide.

#include "platform/mac/security.h"
#include "update/trust.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace remote {

namespace {

struct Release {
    void operator()(CFTypeRef object) const
    {
        if (object)
            CFRelease(object);
    }
};
template <typename T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, Release>;

std::string describe(CFErrorRef error)
{
    if (!error)
        return "the system does not trust the certificate";
    const Owned<CFStringRef> description(CFErrorCopyDescription(error));
    char buffer[512] = {};
    if (!description || !CFStringGetCString(description.get(), buffer, sizeof buffer, mac::k_utf8_string_encoding))
        return "the system does not trust the certificate";
    return buffer;
}

class SecurityTrust final : public Trust {
public:
    base::Result<void, std::string> evaluate(const CertificateChain& chain, const std::string& host) const override
    {
        if (chain.empty())
            return base::fail(std::string("the server presented no certificate"));
        if (host.empty())
            return base::fail(std::string("no host name to check the certificate against"));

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
        const Owned<CFStringRef> name(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(host.data()),
                                                              static_cast<CFIndex>(host.size()),
                                                              mac::k_utf8_string_encoding, false));
        const Owned<SecPolicyRef> policy(name ? SecPolicyCreateSSL(true, name.get()) : nullptr);
        if (!array || !policy)
            return base::fail(std::string("the certificate check cannot be set up"));

        SecTrustRef made = nullptr;
        if (SecTrustCreateWithCertificates(array.get(), policy.get(), &made) != mac::k_no_error || !made)
            return base::fail(std::string("the certificate check cannot be set up"));
        const Owned<SecTrustRef> trust(made);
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
