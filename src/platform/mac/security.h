#pragma once
// The few CoreFoundation and Security entry points the certificate trust calls, declared here so
// the macOS layer builds as plain C++ (and can be syntax-checked anywhere).

#include <cstdint>

extern "C" {
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFError* CFErrorRef;
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;
typedef long CFIndex;
typedef unsigned char Boolean;
typedef std::int32_t OSStatus;
typedef std::uint32_t CFStringEncoding;
struct CFArrayCallBacks;

extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFStringRef CFErrorCopyDescription(CFErrorRef error);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);
void CFRelease(CFTypeRef object);

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
}

namespace mac {

inline constexpr CFStringEncoding k_utf8_string_encoding = 0x08000100; // kCFStringEncodingUTF8
inline constexpr OSStatus k_no_error = 0;                            // errSecSuccess

} // namespace mac
