#include "platform/mac/app_shell_mac.h"

#include "platform/mac/accessibility_mac.h"
#include "platform/mac/objc.h"
#include "setup/ui/app/localisation.h"
#include "setup/ui/shell/shell.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

extern "C" {
// AppKit's string constants (NSString * const).
extern id const NSAppearanceNameDarkAqua;
extern id const NSDeviceRGBColorSpace;
}

namespace platform {

namespace {

using mac::Point;
using mac::Rect;

constexpr const char* k_bool_getter = VANTORIA_BOOL_TYPE "@:";
constexpr const char* k_bool_with_object = VANTORIA_BOOL_TYPE "@:@";
constexpr const char* k_void_with_object = "v@:@";
constexpr const char* k_void = "v@:";
constexpr const char* k_void_with_rect = "v@:{CGRect={CGPoint=dd}{CGSize=dd}}";
constexpr const char* k_reply_with_object = "Q@:@"; // NSApplicationTerminateReply is NSUInteger

constexpr double k_window_width = 600.0;
constexpr double k_window_height = 470.0;
constexpr unsigned long k_style_mask = 0x8007;        // titled, closable, miniaturizable, full-size content
constexpr unsigned long k_backing_buffered = 2;
constexpr long k_title_hidden = 1;
constexpr unsigned long k_zoom_button = 2;
constexpr unsigned long k_tracking_options = 0x283; // entered/exited, moved, always active, visible rect
constexpr double k_timer_interval = 1.0 / 60.0;
constexpr unsigned long k_terminate_cancel = 0;
constexpr unsigned long k_terminate_now = 1;
constexpr long k_activation_policy_regular = 0;
constexpr unsigned long k_compositing_copy = 1;

Rect view_frame()
{
    return {{0.0, 0.0}, {k_window_width, k_window_height}};
}

id ns_string(std::string_view text)
{
    const std::string owned(text);
    return mac::send(mac::cls("NSString"), "stringWithUTF8String:", owned.c_str());
}

id shared_application()
{
    return mac::send(mac::cls("NSApplication"), "sharedApplication");
}

class AppKitHost;

// Main-thread-only storage, created once and kept for the life of the process (never destroyed:
// the process ends inside the event loop).
struct Storage {
    id window = nullptr;
    id view = nullptr;
    id delegate = nullptr;
    id timer = nullptr;
    std::unique_ptr<AppKitHost> host;
    std::optional<shell::Shell> shell;
};
Storage* g_storage = nullptr;

class AppKitHost final : public shell::Host {
public:
    void set_needs_display() override { mac::send<void>(g_storage->view, "setNeedsDisplay:", mac::k_yes); }

    void schedule_timer() override
    {
        g_storage->timer = mac::send(mac::cls("NSTimer"), "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:",
                                     k_timer_interval, g_storage->view, mac::sel("tick:"), static_cast<id>(nullptr),
                                     mac::k_yes);
    }

    void invalidate_timer() override
    {
        if (g_storage->timer)
            mac::send<void>(g_storage->timer, "invalidate");
        g_storage->timer = nullptr; // the run loop held the only reference
    }

    void terminate() override { mac::send<void>(shared_application(), "terminate:", static_cast<id>(nullptr)); }

    bool on_main_thread() const override { return mac::send<BOOL>(mac::cls("NSThread"), "isMainThread") != mac::k_no; }

    // The bitmap's layout is exactly the frame's: premultiplied RGBA, 8 bits per sample, rows
    // without gaps. AppKit allocates the planes; the pixels are copied in, tagged as sRGB and
    // drawn over the view's bounds, so one frame pixel lands on one screen pixel.
    void description_changed(const app::Description& description) override
    {
        accessibility::description_changed(description);
    }
    void announce(const app::Announcement& announcement) override { accessibility::announce(announcement); }

    void present_frame(const shell::Frame& frame) override
    {
        const std::size_t bytes = std::size_t(4) * std::size_t(std::max(frame.width, 0)) * std::size_t(std::max(frame.height, 0));
        if (bytes == 0 || frame.pixels.size() < bytes)
            return;
        id rep = mac::send(mac::send(mac::cls("NSBitmapImageRep"), "alloc"),
                           "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:"
                           "isPlanar:colorSpaceName:bytesPerRow:bitsPerPixel:",
                           static_cast<unsigned char**>(nullptr), static_cast<long>(frame.width),
                           static_cast<long>(frame.height), 8L, 4L, mac::k_yes, mac::k_no, NSDeviceRGBColorSpace,
                           static_cast<long>(4 * frame.width), 32L);
        if (!rep)
            return;
        auto* data = mac::send<unsigned char*>(rep, "bitmapData");
        if (data) {
            std::memcpy(data, frame.pixels.data(), bytes);
            id srgb = mac::send(mac::cls("NSColorSpace"), "sRGBColorSpace");
            id tagged = mac::send(rep, "bitmapImageRepByRetaggingWithColorSpace:", srgb);
            const Rect bounds = mac::send_struct<Rect>(g_storage->view, "bounds");
            mac::send<BOOL>(tagged ? tagged : rep, "drawInRect:fromRect:operation:fraction:respectFlipped:hints:", bounds,
                            Rect{}, k_compositing_copy, 1.0, mac::k_yes, static_cast<id>(nullptr));
        }
        mac::send<void>(rep, "release");
    }
};

// Runs a callback's work on the shell; before the shell exists there is nothing to do.
template <typename Work>
auto with_shell(Work&& work)
{
    static_assert(std::is_void_v<decltype(work(std::declval<shell::Shell&>()))>);
    if (g_storage && g_storage->shell)
        work(*g_storage->shell);
}

// The event's position in view points, origin top left (the view is flipped).
shell::Point event_position(id self, id event)
{
    const Point in_window = mac::send<Point>(event, "locationInWindow");
    const Point in_view = mac::send<Point>(self, "convertPoint:fromView:", in_window, static_cast<id>(nullptr));
    return {static_cast<float>(in_view.x), static_cast<float>(in_view.y)};
}

// VantoriaSetupDelegate.

void did_finish_launching(id, SEL, id)
{
    id window = g_storage->window;
    mac::send<void>(window, "center");
    mac::send<void>(window, "makeKeyAndOrderFront:", static_cast<id>(nullptr));
    mac::send<BOOL>(window, "makeFirstResponder:", g_storage->view);
    mac::send<void>(shared_application(), "activateIgnoringOtherApps:", mac::k_yes);
    with_shell([](shell::Shell& shell) { shell.launched(); });
}

unsigned long should_terminate(id, SEL, id)
{
    unsigned long reply = k_terminate_now;
    with_shell([&](shell::Shell& shell) {
        reply = shell.should_terminate() == shell::TerminateReply::Now ? k_terminate_now : k_terminate_cancel;
    });
    return reply;
}

BOOL window_should_close(id, SEL, id)
{
    BOOL close = mac::k_no;
    with_shell([&](shell::Shell& shell) { close = shell.window_should_close() ? mac::k_yes : mac::k_no; });
    return close;
}

// VantoriaSetupView.

BOOL answer_yes(id, SEL)
{
    return mac::k_yes;
}

BOOL accepts_first_mouse(id, SEL, id)
{
    return mac::k_yes;
}

void draw_rect(id, SEL, Rect)
{
    with_shell([](shell::Shell& shell) { shell.draw(); });
}

void mouse_moved(id self, SEL, id event)
{
    with_shell([&](shell::Shell& shell) { shell.pointer_moved(event_position(self, event)); });
}

void mouse_exited(id, SEL, id)
{
    with_shell([](shell::Shell& shell) { shell.pointer_exited(); });
}

void mouse_down(id self, SEL, id event)
{
    with_shell([&](shell::Shell& shell) { shell.pointer_down(event_position(self, event)); });
}

void mouse_up(id self, SEL, id event)
{
    with_shell([&](shell::Shell& shell) { shell.pointer_up(event_position(self, event)); });
}

void key_down(id, SEL, id event)
{
    with_shell([&](shell::Shell& shell) {
        shell.key_down(mac::send<unsigned short>(event, "keyCode"),
                       shell::KeyModifiers::from_mac_flags(mac::send<unsigned long>(event, "modifierFlags")));
    });
}

void backing_properties_changed(id self, SEL)
{
    with_shell([&](shell::Shell& shell) {
        if (id window = mac::send(self, "window"))
            shell.update_scale(static_cast<float>(mac::send<double>(window, "backingScaleFactor")));
        shell.request_redraw();
    });
}

void timer_tick(id, SEL, id)
{
    with_shell([](shell::Shell& shell) { shell.timer_fired(); });
}

template <typename F>
void add_method(Class cls, const char* selector, F function, const char* types)
{
    // Through the generic function pointer type: IMP is only the runtime's name for "some method".
    class_addMethod(cls, mac::sel(selector), reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function)), types);
}

void add_protocol(Class cls, const char* name)
{
    if (Protocol* protocol = objc_getProtocol(name))
        class_addProtocol(cls, protocol);
}

struct Classes {
    Class delegate;
    Class view;
};

// Registered once per process.
const Classes& classes()
{
    static const Classes registered = [] {
        Class delegate = objc_allocateClassPair(objc_getClass("NSObject"), "VantoriaSetupDelegate", 0);
        add_protocol(delegate, "NSObject");
        add_protocol(delegate, "NSApplicationDelegate");
        add_protocol(delegate, "NSWindowDelegate");
        add_method(delegate, "applicationDidFinishLaunching:", did_finish_launching, k_void_with_object);
        add_method(delegate, "applicationShouldTerminate:", should_terminate, k_reply_with_object);
        add_method(delegate, "windowShouldClose:", window_should_close, k_bool_with_object);
        objc_registerClassPair(delegate);

        Class view = objc_allocateClassPair(objc_getClass("NSView"), "VantoriaSetupView", 0);
        add_protocol(view, "NSObject");
        add_method(view, "isFlipped", answer_yes, k_bool_getter);
        add_method(view, "isOpaque", answer_yes, k_bool_getter);
        add_method(view, "acceptsFirstResponder", answer_yes, k_bool_getter);
        add_method(view, "acceptsFirstMouse:", accepts_first_mouse, k_bool_with_object);
        add_method(view, "drawRect:", draw_rect, k_void_with_rect);
        add_method(view, "mouseMoved:", mouse_moved, k_void_with_object);
        add_method(view, "mouseDragged:", mouse_moved, k_void_with_object);
        add_method(view, "mouseExited:", mouse_exited, k_void_with_object);
        add_method(view, "mouseDown:", mouse_down, k_void_with_object);
        add_method(view, "mouseUp:", mouse_up, k_void_with_object);
        add_method(view, "keyDown:", key_down, k_void_with_object);
        add_method(view, "viewDidChangeBackingProperties", backing_properties_changed, k_void);
        add_method(view, "tick:", timer_tick, k_void_with_object);
        accessibility::add_view_methods(view);
        objc_registerClassPair(view);
        return Classes{delegate, view};
    }();
    return registered;
}

id new_object(Class cls)
{
    return mac::send(mac::send(reinterpret_cast<id>(cls), "alloc"), "init");
}

id make_main_menu()
{
    id menu_bar = mac::send(mac::cls("NSMenu"), "new");
    id app_item = mac::send(mac::cls("NSMenuItem"), "new");
    id app_menu = mac::send(mac::cls("NSMenu"), "new");
    id quit_item = mac::send(mac::send(mac::cls("NSMenuItem"), "alloc"), "initWithTitle:action:keyEquivalent:",
                             ns_string(app::text("menu.quit")), mac::sel("terminate:"), ns_string("q"));
    mac::send<void>(app_menu, "addItem:", quit_item);
    mac::send<void>(app_item, "setSubmenu:", app_menu);
    mac::send<void>(menu_bar, "addItem:", app_item);
    return menu_bar;
}

id make_window(shell::WindowBackground background, id delegate)
{
    id window = mac::send(mac::send(mac::cls("NSWindow"), "alloc"), "initWithContentRect:styleMask:backing:defer:",
                          view_frame(), k_style_mask, k_backing_buffered, mac::k_no);
    mac::send<void>(window, "setReleasedWhenClosed:", mac::k_no);
    mac::send<void>(window, "setTitle:", ns_string(app::text("window.install")));
    mac::send<void>(window, "setTitlebarAppearsTransparent:", mac::k_yes);
    mac::send<void>(window, "setTitleVisibility:", k_title_hidden);
    id colour = mac::send(mac::cls("NSColor"), "colorWithSRGBRed:green:blue:alpha:", background.red, background.green,
                          background.blue, 1.0);
    mac::send<void>(window, "setBackgroundColor:", colour);
    mac::send<void>(window, "setAppearance:", mac::send(mac::cls("NSAppearance"), "appearanceNamed:", NSAppearanceNameDarkAqua));
    mac::send<void>(mac::send(window, "standardWindowButton:", k_zoom_button), "setEnabled:", mac::k_no);
    mac::send<void>(window, "setDelegate:", delegate);
    return window;
}

} // namespace

int run_app_shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<shell::Frontend> frontend,
                  shell::WindowBackground background)
{
    if (mac::send<BOOL>(mac::cls("NSThread"), "isMainThread") == mac::k_no)
        return 1;

    void* pool = objc_autoreleasePoolPush();
    g_storage = new Storage;
    Storage& storage = *g_storage;

    id application = shared_application();
    mac::send<BOOL>(application, "setActivationPolicy:", k_activation_policy_regular);
    storage.delegate = new_object(classes().delegate);
    mac::send<void>(application, "setDelegate:", storage.delegate);
    mac::send<void>(application, "setMainMenu:", make_main_menu());

    storage.window = make_window(background, storage.delegate);
    storage.view = mac::send(mac::send(reinterpret_cast<id>(classes().view), "alloc"), "initWithFrame:", view_frame());
    id tracking = mac::send(mac::send(mac::cls("NSTrackingArea"), "alloc"), "initWithRect:options:owner:userInfo:", Rect{},
                            k_tracking_options, storage.view, static_cast<id>(nullptr));
    mac::send<void>(storage.view, "addTrackingArea:", tracking);
    mac::send<void>(storage.window, "setContentView:", storage.view);

    // A press through the accessibility API acts like a click on the button.
    accessibility::attach(storage.view, [](std::size_t index) {
        with_shell([&](shell::Shell& shell) { shell.press_button(index); });
    });
    storage.host = std::make_unique<AppKitHost>();
    storage.shell.emplace(std::move(model), std::move(frontend), *storage.host);
    storage.shell->update_scale(static_cast<float>(mac::send<double>(storage.window, "backingScaleFactor")));
    objc_autoreleasePoolPop(pool);

    mac::send<void>(application, "run");
    return 0;
}

} // namespace platform
