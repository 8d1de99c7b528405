#pragma once
// The few Objective-C runtime and Foundation entry points the macOS layer calls, declared here
// so the layer builds as plain C++ (and can be syntax-checked anywhere). Messages go through
// objc_msgSend cast to the exact function type of each call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" {
typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef struct objc_selector* SEL;
typedef struct objc_protocol Protocol;
typedef id (*IMP)(id, SEL, ...);
typedef signed char BOOL;

Class objc_getClass(const char* name);
Protocol* objc_getProtocol(const char* name);
SEL sel_registerName(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
void objc_msgSend(void);
#if defined(__x86_64__)
// Methods returning structures larger than 16 bytes go through the _stret entry on x86_64.
void objc_msgSend_stret(void);
#endif
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);

// Foundation / AppKit constants and functions that are plain C symbols.
int _NSGetExecutablePath(char* buffer, std::uint32_t* size);
}

// Type encodings of methods we register: BOOL is a signed char on x86_64, a bool on arm64.
#if defined(__arm64__) || defined(__aarch64__)
#define VANTORIA_BOOL_TYPE "B"
#else
#define VANTORIA_BOOL_TYPE "c"
#endif

namespace mac {

// Foundation's geometry: CGFloat is double on every 64-bit target.
struct Point {
    double x;
    double y;
};
struct Size {
    double width;
    double height;
};
struct Rect {
    Point origin;
    Size size;
};

inline constexpr BOOL k_yes = 1;
inline constexpr BOOL k_no = 0;

inline SEL sel(const char* name) { return sel_registerName(name); }
inline id cls(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

// send<R>(receiver, "selector:", args...) with the argument types exactly as passed.
template <typename R = id, typename... Args>
R send(id receiver, const char* selector, Args... args)
{
    using Fn = R (*)(id, SEL, Args...);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(&objc_msgSend))(receiver, sel(selector), args...);
}

// The UTF-8 bytes of an NSString, all of them, or nothing for nil.
inline std::optional<std::string> utf8(id string)
{
    constexpr unsigned long k_utf8_encoding = 4; // NSUTF8StringEncoding
    if (!string)
        return std::nullopt;
    const char* bytes = send<const char*>(string, "UTF8String");
    if (!bytes)
        return std::nullopt;
    return std::string(bytes, send<unsigned long>(string, "lengthOfBytesUsingEncoding:", k_utf8_encoding));
}

// send for a method returning a structure: through objc_msgSend_stret where the structure comes
// back in memory (larger than 16 bytes on x86_64; arm64 has no such entry).
template <typename R, typename... Args>
R send_struct(id receiver, const char* selector, Args... args)
{
#if defined(__x86_64__)
    if constexpr (sizeof(R) > 16) {
        using Fn = R (*)(id, SEL, Args...);
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(&objc_msgSend_stret))(receiver, sel(selector), args...);
    } else {
        return send<R>(receiver, selector, args...);
    }
#else
    return send<R>(receiver, selector, args...);
#endif
}

} // namespace mac
