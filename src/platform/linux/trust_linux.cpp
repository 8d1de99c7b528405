// The system's trust where there is no Security framework: OpenSSL's default verify paths (the
// system store, or the files named by SSL_CERT_FILE and SSL_CERT_DIR), never a list of the
// program's own. The store is loaded for every evaluation, as a fresh TLS context would load it,
// so a change of the system store applies to the next connection.

#include "update/trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace remote {

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

class DefaultPathsTrust final : public Trust {
public:
    base::Result<void, std::string> evaluate(const CertificateChain& chain, const std::string& host) const override
    {
        if (chain.empty())
            return base::fail(std::string("the server presented no certificate"));
        if (host.empty())
            return base::fail(std::string("no host name to check the certificate against"));
        std::vector<X509Ptr> certificates;
        for (const Certificate& der : chain) {
            const unsigned char* bytes = der.data();
            X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
            if (!certificate || bytes != der.data() + der.size())
                return base::fail("certificate " + std::to_string(certificates.size() + 1) +
                                  " of the chain cannot be read");
            certificates.push_back(std::move(certificate));
        }

        std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
        if (!store || X509_STORE_set_default_paths(store.get()) != 1)
            return base::fail(std::string("the system's trusted certificates cannot be loaded"));
        std::unique_ptr<STACK_OF(X509), StackFree> presented(sk_X509_new_null());
        std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
        if (!presented || !context)
            return base::fail(std::string("out of memory"));
        for (std::size_t i = 1; i < certificates.size(); ++i)
            sk_X509_push(presented.get(), certificates[i].get());
        if (X509_STORE_CTX_init(context.get(), store.get(), certificates.front().get(), presented.get()) != 1 ||
            X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1)
            return base::fail(std::string("the certificate check cannot be set up"));
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
        // An address is matched against the certificate's addresses, a name against its names.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
            X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1)
            return base::fail("the host name " + host + " cannot be checked");
        if (X509_verify_cert(context.get()) != 1)
            return base::fail(std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()))));
        return {};
    }
};

} // namespace

std::shared_ptr<const Trust> system_trust()
{
    static const auto trust = std::make_shared<const DefaultPathsTrust>();
    return trust;
}

} // namespace remote
