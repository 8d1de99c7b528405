#pragma once
// The few Security entry points the certificate trust calls, declared here so the macOS layer
// builds as plain C++ (and can be syntax-checked anywhere).

#include "platform/mac/core_foundation.h"

extern "C" {
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
}

namespace mac {

inline constexpr OSStatus k_no_error = 0; // errSecSuccess

} // namespace mac
