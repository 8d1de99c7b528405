#pragma once
// The CoreFoundation entry points the macOS layer calls as plain C (the certificate trust and the
// proxy settings), declared here so the layer builds as plain C++ (and can be syntax-checked
// anywhere), with an owner for the objects the layer gets under the Create and Copy rules.

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

extern "C" {
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFError* CFErrorRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char Boolean;
typedef std::int32_t OSStatus;
typedef std::uint32_t CFStringEncoding;
typedef CFIndex CFNumberType;
typedef double CFTimeInterval;
struct CFArrayCallBacks;

extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef first, CFTypeRef second);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFTypeID CFDictionaryGetTypeID(void);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);

CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CFTypeID CFURLGetTypeID(void);
CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length,
                              CFStringEncoding encoding, CFURLRef base);
CFStringRef CFURLGetString(CFURLRef url);

CFStringRef CFErrorCopyDescription(CFErrorRef error);

CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
std::int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean return_after_source_handled);
void CFRunLoopStop(CFRunLoopRef loop);
}

namespace mac {

inline constexpr CFStringEncoding k_utf8_string_encoding = 0x08000100; // kCFStringEncodingUTF8
inline constexpr CFNumberType k_number_sint64_type = 4;                 // kCFNumberSInt64Type
inline constexpr CFIndex k_not_found = -1;                              // kCFNotFound

// What CFRunLoopRunInMode answers.
inline constexpr std::int32_t k_run_loop_finished = 1;  // no source left in the mode
inline constexpr std::int32_t k_run_loop_stopped = 2;   // CFRunLoopStop
inline constexpr std::int32_t k_run_loop_timed_out = 3; // the time given ran out

struct Release {
    void operator()(CFTypeRef object) const
    {
        if (object)
            CFRelease(object);
    }
};
// An object the layer got from a Create or Copy function (or retained), released with its owner.
template <typename T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, Release>;

// A CFString of the UTF-8 bytes of text; null when they are not UTF-8.
inline Owned<CFStringRef> cf_string(std::string_view text)
{
    return Owned<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), k_utf8_string_encoding,
                                                      false));
}

// The whole of a CFString in UTF-8, however long; nothing for null or a string that cannot be
// converted.
inline std::optional<std::string> cf_utf8(CFStringRef string)
{
    if (!string)
        return std::nullopt;
    const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), k_utf8_string_encoding);
    if (most == k_not_found || most < 0 || most >= LONG_MAX)
        return std::nullopt;
    std::string buffer(static_cast<std::size_t>(most) + 1, '\0');
    if (!CFStringGetCString(string, buffer.data(), most + 1, k_utf8_string_encoding))
        return std::nullopt;
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

} // namespace mac
