#pragma once
// Every message the macOS layer sends, declared once with the C signature of the method it
// reaches: its receiver's class, the selector, the return type and each argument's type as AppKit
// and Foundation declare them (NSInteger is long, NSUInteger unsigned long, CGFloat double, BOOL
// as objc.h says for the architecture). A message is sent only through its entry here:
//
//     msg::set_title(window, title);                      // to an instance
//     id app = msg::shared_application();                 // to the entry's class
//     id rep = msg::alloc(mac::cls("NSBitmapImageRep"));  // to a class given at the call
//
// A number or a structure must be passed as exactly the declared type (an int where the method
// takes NSInteger does not compile: on arm64 a narrower stack argument would shift every later
// one); an object or pointer argument takes nil and the usual pointer conversions. The tests'
// stand-ins for AppKit are checked against this same table, entry by entry.

#include "platform/mac/objc.h"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

namespace mac {

using NSInteger = long;
using NSUInteger = unsigned long;

// Who receives a message: an instance, the class the entry names, or any class given at the call
// (alloc and new, inherited from NSObject by every class).
enum class Receiver {
    Instance,
    Class,
    AnyClass,
};

// An argument travels as the parameter type only when no conversion could change its width or
// kind: numbers and structures exactly, pointers through the conversions that keep them pointers.
template <typename Arg, typename Param>
concept passes_as = (std::is_pointer_v<Param> ? std::is_convertible_v<Arg, Param>
                                              : std::is_same_v<std::remove_cvref_t<Arg>, Param>);

namespace detail {

consteval std::size_t colons(const char* selector)
{
    std::size_t n = 0;
    for (; *selector; ++selector)
        n += *selector == ':';
    return n;
}

// Structures larger than two eightbytes come back in memory on x86_64, through the _stret entry;
// arm64 has no such entry.
template <typename R>
void* entry_for()
{
#if defined(__x86_64__)
    if constexpr (std::is_class_v<R>) {
        if constexpr (sizeof(R) > 16)
            return reinterpret_cast<void*>(&objc_msgSend_stret);
    }
#endif
    return reinterpret_cast<void*>(&objc_msgSend);
}

} // namespace detail

// One message: R (id self, SEL _cmd, A...) as objc_msgSend is cast to for it. A message to the
// entry's own class is sent as msg::name(arguments...); any other first takes its receiver.
template <Receiver K, typename R, typename... A>
struct Message {
    using Result = R;
    static constexpr Receiver receiver = K;

    const char* class_name;
    const char* selector;

    consteval Message(const char* class_name_, const char* selector_) : class_name(class_name_), selector(selector_)
    {
        if (detail::colons(selector_) != sizeof...(A))
            throw "the selector's colons and the argument types disagree";
    }

    template <typename... Args>
        requires(K != Receiver::Class) && (sizeof...(Args) == sizeof...(A)) && (passes_as<Args, A> && ...)
    R operator()(id target, Args&&... arguments) const
    {
        return send(target, static_cast<A>(arguments)...);
    }

    template <typename... Args>
        requires(K == Receiver::Class) && (sizeof...(Args) == sizeof...(A)) && (passes_as<Args, A> && ...)
    R operator()(Args&&... arguments) const
    {
        return send(reinterpret_cast<id>(objc_getClass(class_name)), static_cast<A>(arguments)...);
    }

private:
    R send(id target, A... arguments) const
    {
        using Fn = R (*)(id, SEL, A...);
        return reinterpret_cast<Fn>(detail::entry_for<R>())(target, sel_registerName(selector), arguments...);
    }
};

// X(name, class, receiver, selector, return type, argument types...)
#define VANTORIA_MAC_MESSAGES(X)                                                                                       \
    /* NSObject */                                                                                                     \
    X(alloc, NSObject, AnyClass, "alloc", id)                                                                          \
    X(make_new, NSObject, AnyClass, "new", id)                                                                         \
    X(init, NSObject, Instance, "init", id)                                                                            \
    X(retain, NSObject, Instance, "retain", id)                                                                        \
    X(release, NSObject, Instance, "release", void)                                                                    \
    /* Foundation */                                                                                                   \
    X(string_with_utf8, NSString, Class, "stringWithUTF8String:", id, const char*)                                     \
    X(utf8_string, NSString, Instance, "UTF8String", const char*)                                                      \
    X(length_of_bytes, NSString, Instance, "lengthOfBytesUsingEncoding:", NSUInteger, NSUInteger)                      \
    X(array_with_objects, NSArray, Class, "arrayWithObjects:count:", id, const id*, NSUInteger)                        \
    X(count, NSArray, Instance, "count", NSUInteger)                                                                   \
    X(first_object, NSArray, Instance, "firstObject", id)                                                              \
    X(object_at_index, NSArray, Instance, "objectAtIndex:", id, NSUInteger)                                            \
    X(dictionary_with_objects, NSDictionary, Class, "dictionaryWithObjects:forKeys:count:", id, const id*, const id*,  \
      NSUInteger)                                                                                                      \
    X(number_with_double, NSNumber, Class, "numberWithDouble:", id, double)                                            \
    X(number_with_long, NSNumber, Class, "numberWithLong:", id, long)                                                  \
    X(path, NSURL, Instance, "path", id)                                                                               \
    X(preferred_languages, NSLocale, Class, "preferredLanguages", id)                                                  \
    X(is_main_thread, NSThread, Class, "isMainThread", BOOL)                                                           \
    X(drain, NSAutoreleasePool, Instance, "drain", void)                                                               \
    X(current_run_loop, NSRunLoop, Class, "currentRunLoop", id)                                                        \
    X(run_mode_before_date, NSRunLoop, Instance, "runMode:beforeDate:", BOOL, id, id)                                  \
    X(date_with_time_interval_since_now, NSDate, Class, "dateWithTimeIntervalSinceNow:", id, double)                   \
    X(scheduled_timer, NSTimer, Class, "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:", id, double, \
      id, SEL, id, BOOL)                                                                                               \
    X(invalidate, NSTimer, Instance, "invalidate", void)                                                               \
    /* NSWorkspace, NSRunningApplication */                                                                            \
    X(shared_workspace, NSWorkspace, Class, "sharedWorkspace", id)                                                     \
    X(should_reduce_motion, NSWorkspace, Instance, "accessibilityDisplayShouldReduceMotion", BOOL)                     \
    X(running_applications, NSWorkspace, Instance, "runningApplications", id)                                          \
    X(process_identifier, NSRunningApplication, Instance, "processIdentifier", int)                                    \
    X(bundle_url, NSRunningApplication, Instance, "bundleURL", id)                                                     \
    X(terminate_application, NSRunningApplication, Instance, "terminate", BOOL)                                        \
    X(force_terminate, NSRunningApplication, Instance, "forceTerminate", BOOL)                                         \
    /* NSApplication */                                                                                                \
    X(shared_application, NSApplication, Class, "sharedApplication", id)                                               \
    X(set_activation_policy, NSApplication, Instance, "setActivationPolicy:", BOOL, NSInteger)                         \
    X(application_set_delegate, NSApplication, Instance, "setDelegate:", void, id)                                     \
    X(set_main_menu, NSApplication, Instance, "setMainMenu:", void, id)                                                \
    X(activate_ignoring_other_apps, NSApplication, Instance, "activateIgnoringOtherApps:", void, BOOL)                 \
    X(run, NSApplication, Instance, "run", void)                                                                       \
    X(terminate, NSApplication, Instance, "terminate:", void, id)                                                      \
    /* NSMenu, NSMenuItem */                                                                                           \
    X(add_item, NSMenu, Instance, "addItem:", void, id)                                                                \
    X(init_menu_item, NSMenuItem, Instance, "initWithTitle:action:keyEquivalent:", id, id, SEL, id)                    \
    X(set_submenu, NSMenuItem, Instance, "setSubmenu:", void, id)                                                      \
    /* NSWindow, NSButton */                                                                                           \
    X(init_window, NSWindow, Instance, "initWithContentRect:styleMask:backing:defer:", id, Rect, NSUInteger,           \
      NSUInteger, BOOL)                                                                                                \
    X(set_released_when_closed, NSWindow, Instance, "setReleasedWhenClosed:", void, BOOL)                              \
    X(set_title, NSWindow, Instance, "setTitle:", void, id)                                                            \
    X(set_titlebar_appears_transparent, NSWindow, Instance, "setTitlebarAppearsTransparent:", void, BOOL)              \
    X(set_title_visibility, NSWindow, Instance, "setTitleVisibility:", void, NSInteger)                                \
    X(set_background_color, NSWindow, Instance, "setBackgroundColor:", void, id)                                       \
    X(set_appearance, NSWindow, Instance, "setAppearance:", void, id)                                                  \
    X(standard_window_button, NSWindow, Instance, "standardWindowButton:", id, NSUInteger)                             \
    X(window_set_delegate, NSWindow, Instance, "setDelegate:", void, id)                                               \
    X(set_content_view, NSWindow, Instance, "setContentView:", void, id)                                               \
    X(center, NSWindow, Instance, "center", void)                                                                      \
    X(make_key_and_order_front, NSWindow, Instance, "makeKeyAndOrderFront:", void, id)                                 \
    X(make_first_responder, NSWindow, Instance, "makeFirstResponder:", BOOL, id)                                       \
    X(backing_scale_factor, NSWindow, Instance, "backingScaleFactor", double)                                          \
    X(convert_rect_to_screen, NSWindow, Instance, "convertRectToScreen:", Rect, Rect)                                  \
    X(set_accessibility_default_button, NSWindow, Instance, "setAccessibilityDefaultButton:", void, id)                \
    X(set_accessibility_cancel_button, NSWindow, Instance, "setAccessibilityCancelButton:", void, id)                  \
    X(set_enabled, NSButton, Instance, "setEnabled:", void, BOOL)                                                      \
    /* NSView, NSTrackingArea */                                                                                       \
    X(init_with_frame, NSView, Instance, "initWithFrame:", id, Rect)                                                   \
    X(add_tracking_area, NSView, Instance, "addTrackingArea:", void, id)                                               \
    X(set_needs_display, NSView, Instance, "setNeedsDisplay:", void, BOOL)                                             \
    X(bounds, NSView, Instance, "bounds", Rect)                                                                        \
    X(convert_point_from_view, NSView, Instance, "convertPoint:fromView:", Point, Point, id)                           \
    X(convert_rect_to_view, NSView, Instance, "convertRect:toView:", Rect, Rect, id)                                   \
    X(window, NSView, Instance, "window", id)                                                                          \
    X(init_tracking_area, NSTrackingArea, Instance, "initWithRect:options:owner:userInfo:", id, Rect, NSUInteger, id,  \
      id)                                                                                                              \
    /* NSEvent */                                                                                                      \
    X(location_in_window, NSEvent, Instance, "locationInWindow", Point)                                                \
    X(key_code, NSEvent, Instance, "keyCode", unsigned short)                                                          \
    X(modifier_flags, NSEvent, Instance, "modifierFlags", NSUInteger)                                                  \
    /* Colours and pictures */                                                                                         \
    X(color_with_srgb, NSColor, Class, "colorWithSRGBRed:green:blue:alpha:", id, double, double, double, double)       \
    X(appearance_named, NSAppearance, Class, "appearanceNamed:", id, id)                                               \
    X(srgb_color_space, NSColorSpace, Class, "sRGBColorSpace", id)                                                     \
    X(init_bitmap, NSBitmapImageRep, Instance,                                                                         \
      "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:isPlanar:"                \
      "colorSpaceName:bytesPerRow:bitsPerPixel:",                                                                      \
      id, unsigned char**, NSInteger, NSInteger, NSInteger, NSInteger, BOOL, BOOL, id, NSInteger, NSInteger)           \
    X(bitmap_data, NSBitmapImageRep, Instance, "bitmapData", unsigned char*)                                           \
    X(retagged_with_color_space, NSBitmapImageRep, Instance, "bitmapImageRepByRetaggingWithColorSpace:", id, id)       \
    X(draw_in_rect, NSImageRep, Instance, "drawInRect:fromRect:operation:fraction:respectFlipped:hints:", BOOL, Rect,  \
      Rect, NSUInteger, double, BOOL, id)

namespace msg {
#define VANTORIA_MAC_DECLARE_MESSAGE(name, cls, kind, selector, ...)                                                   \
    inline constexpr Message<Receiver::kind, __VA_ARGS__> name{#cls, selector};
VANTORIA_MAC_MESSAGES(VANTORIA_MAC_DECLARE_MESSAGE)
#undef VANTORIA_MAC_DECLARE_MESSAGE
} // namespace msg

inline SEL sel(const char* name) { return sel_registerName(name); }
inline id cls(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

// The UTF-8 bytes of an NSString, all of them, or nothing for nil.
inline std::optional<std::string> utf8(id string)
{
    constexpr NSUInteger k_utf8_encoding = 4; // NSUTF8StringEncoding
    if (!string)
        return std::nullopt;
    const char* bytes = msg::utf8_string(string);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes, msg::length_of_bytes(string, k_utf8_encoding));
}

} // namespace mac
