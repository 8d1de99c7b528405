#pragma once
// How the client decides whether to trust the certificate chain a server presents. The TLS layer
// hands over the chain exactly as the server sent it and the host name of the request; the
// operating system's trust evaluation answers. The platform layer implements it: the Security
// framework on macOS, OpenSSL's default verify paths elsewhere (so SSL_CERT_FILE and SSL_CERT_DIR
// apply there).

#include "base/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace remote {

// One certificate in DER.
using Certificate = std::vector<std::uint8_t>;
// The certificates a server presented, its own first, in the order it sent them.
using CertificateChain = std::vector<Certificate>;

class Trust {
public:
    virtual ~Trust() = default;
    // Whether chain is trusted for a TLS server reached as host (a DNS name, or an IP address
    // without brackets). The error says why not; an empty chain or one that cannot be read is
    // never trusted. May be called on any thread, and may take a while (the system may look up
    // missing intermediates or revocation).
    virtual base::Result<void, std::string> evaluate(const CertificateChain& chain, const std::string& host) const = 0;
};

// The operating system's trust, shared by every client. Implemented by the platform layer.
std::shared_ptr<const Trust> system_trust();

} // namespace remote
