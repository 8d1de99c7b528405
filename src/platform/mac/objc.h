#pragma once
// The few Objective-C runtime and Foundation entry points the macOS layer calls, declared here
// so the layer builds as plain C++ (and can be syntax-checked anywhere). Messages go through
// objc_msgSend cast to the exact function type of each method: see messages.h, the one place
// that sends them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

extern "C" {
typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef struct objc_selector* SEL;
typedef struct objc_protocol Protocol;
typedef id (*IMP)(id, SEL, ...);
// BOOL is a C bool on arm64 and a signed char on x86_64: a method returning BOOL answers in
// those widths, and the type encoding differs ("B" or "c").
#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif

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

#if defined(__arm64__) || defined(__aarch64__)
static_assert(std::is_same_v<BOOL, bool>, "BOOL is bool on arm64");
#elif defined(__x86_64__)
static_assert(std::is_same_v<BOOL, signed char>, "BOOL is signed char on x86_64");
#endif

// The type encoding of a method the layer registers, from the C type of its function, so the
// encoding cannot disagree with what the function takes and returns.
template <typename T>
std::string type_encoding()
{
    if constexpr (std::is_void_v<T>)
        return "v";
    else if constexpr (std::is_same_v<T, id>)
        return "@";
    else if constexpr (std::is_same_v<T, SEL>)
        return ":";
    else if constexpr (std::is_same_v<T, bool>)
        return "B";
    else if constexpr (std::is_same_v<T, signed char>)
        return "c";
    else if constexpr (std::is_same_v<T, unsigned long>)
        return "Q";
    else if constexpr (std::is_same_v<T, long>)
        return "q";
    else if constexpr (std::is_same_v<T, double>)
        return "d";
    else if constexpr (std::is_same_v<T, Point>)
        return "{CGPoint=dd}";
    else if constexpr (std::is_same_v<T, Rect>)
        return "{CGRect={CGPoint=dd}{CGSize=dd}}";
    else
        static_assert(sizeof(T) == 0, "a type the layer's methods do not use");
}

template <typename R, typename... A>
std::string method_types(R (*)(id, SEL, A...))
{
    return type_encoding<R>() + "@:" + (std::string() + ... + type_encoding<A>());
}

} // namespace mac
