#include "platform/mac/app_shell_mac.h"

#include "platform/mac/accessibility_mac.h"
#include "platform/mac/messages.h"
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

using mac::NSInteger;
using mac::NSUInteger;
using mac::Point;
using mac::Rect;
namespace msg = mac::msg;

constexpr double k_window_width = 600.0;
constexpr double k_window_height = 470.0;
constexpr NSUInteger k_style_mask = 0x8007;        // titled, closable, miniaturizable, full-size content
constexpr NSUInteger k_backing_buffered = 2;
constexpr NSInteger k_title_hidden = 1;
constexpr NSUInteger k_zoom_button = 2;
constexpr NSUInteger k_tracking_options = 0x283; // entered/exited, moved, always active, visible rect
constexpr double k_timer_interval = 1.0 / 60.0;
constexpr NSUInteger k_terminate_cancel = 0; // NSApplicationTerminateReply is NSUInteger
constexpr NSUInteger k_terminate_now = 1;
constexpr NSInteger k_activation_policy_regular = 0;
constexpr NSUInteger k_compositing_copy = 1;

Rect view_frame()
{
    return {{0.0, 0.0}, {k_window_width, k_window_height}};
}

id ns_string(std::string_view text)
{
    const std::string owned(text);
    return msg::string_with_utf8(owned.c_str());
}

id shared_application()
{
    return msg::shared_application();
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
    void set_needs_display() override { msg::set_needs_display(g_storage->view, mac::k_yes); }

    void schedule_timer() override
    {
        g_storage->timer =
            msg::scheduled_timer(k_timer_interval, g_storage->view, mac::sel("tick:"), nullptr, mac::k_yes);
    }

    void invalidate_timer() override
    {
        if (g_storage->timer)
            msg::invalidate(g_storage->timer);
        g_storage->timer = nullptr; // the run loop held the only reference
    }

    void terminate() override { msg::terminate(shared_application(), nullptr); }

    bool on_main_thread() const override { return msg::is_main_thread() != mac::k_no; }

    // The bitmap's layout is exactly the frame's: premultiplied RGBA, 8 bits per sample, rows
    // without gaps. AppKit allocates the planes; the pixels are copied in, tagged as sRGB and
    // drawn over the view's bounds, so one frame pixel lands on one screen pixel.
    void description_changed(const app::Description& description) override
    {
        accessibility::description_changed(description);
    }
    void announce(const app::Announcement& announcement) override { accessibility::announce(announcement); }
    void progress_changed() override { accessibility::progress_changed(); }

    void present_frame(const shell::Frame& frame) override
    {
        const std::size_t bytes = std::size_t(4) * std::size_t(std::max(frame.width, 0)) * std::size_t(std::max(frame.height, 0));
        if (bytes == 0 || frame.pixels.size() < bytes)
            return;
        constexpr NSInteger k_bits_per_sample = 8;
        constexpr NSInteger k_samples_per_pixel = 4;
        const auto wide = static_cast<NSInteger>(frame.width);
        const auto high = static_cast<NSInteger>(frame.height);
        id rep = msg::init_bitmap(msg::alloc(mac::cls("NSBitmapImageRep")), nullptr, wide, high, k_bits_per_sample,
                                  k_samples_per_pixel, mac::k_yes, mac::k_no, NSDeviceRGBColorSpace,
                                  k_samples_per_pixel * wide, k_bits_per_sample * k_samples_per_pixel);
        if (!rep)
            return;
        unsigned char* data = msg::bitmap_data(rep);
        if (data) {
            std::memcpy(data, frame.pixels.data(), bytes);
            id tagged = msg::retagged_with_color_space(rep, msg::srgb_color_space());
            const Rect bounds = msg::bounds(g_storage->view);
            msg::draw_in_rect(tagged ? tagged : rep, bounds, Rect{}, k_compositing_copy, 1.0, mac::k_yes, nullptr);
        }
        msg::release(rep);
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
    const Point in_window = msg::location_in_window(event);
    const Point in_view = msg::convert_point_from_view(self, in_window, nullptr);
    return {static_cast<float>(in_view.x), static_cast<float>(in_view.y)};
}

// VantoriaSetupDelegate.

void did_finish_launching(id, SEL, id)
{
    id window = g_storage->window;
    msg::center(window);
    msg::make_key_and_order_front(window, nullptr);
    msg::make_first_responder(window, g_storage->view);
    msg::activate_ignoring_other_apps(shared_application(), mac::k_yes);
    with_shell([](shell::Shell& shell) { shell.launched(); });
}

NSUInteger should_terminate(id, SEL, id)
{
    NSUInteger reply = k_terminate_now;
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
        shell.key_down(msg::key_code(event), shell::KeyModifiers::from_mac_flags(msg::modifier_flags(event)));
    });
}

// The responder chain's cancel: Escape, and Command-period, which reaches no keyDown: (AppKit
// sends it as cancelOperation: when no view takes it as a key equivalent).
void cancel_operation(id, SEL, id)
{
    with_shell([](shell::Shell& shell) { shell.cancel_operation(); });
}

void backing_properties_changed(id self, SEL)
{
    with_shell([&](shell::Shell& shell) {
        if (id window = msg::window(self))
            shell.update_scale(static_cast<float>(msg::backing_scale_factor(window)));
        shell.request_redraw();
    });
}

void timer_tick(id, SEL, id)
{
    with_shell([](shell::Shell& shell) { shell.timer_fired(); });
}

template <typename F>
void add_method(Class cls, const char* selector, F function)
{
    // Through the generic function pointer type: IMP is only the runtime's name for "some method".
    class_addMethod(cls, mac::sel(selector), reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function)),
                    mac::method_types(function).c_str());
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
        add_method(delegate, "applicationDidFinishLaunching:", did_finish_launching);
        add_method(delegate, "applicationShouldTerminate:", should_terminate);
        add_method(delegate, "windowShouldClose:", window_should_close);
        objc_registerClassPair(delegate);

        Class view = objc_allocateClassPair(objc_getClass("NSView"), "VantoriaSetupView", 0);
        add_protocol(view, "NSObject");
        add_method(view, "isFlipped", answer_yes);
        add_method(view, "isOpaque", answer_yes);
        add_method(view, "acceptsFirstResponder", answer_yes);
        add_method(view, "acceptsFirstMouse:", accepts_first_mouse);
        add_method(view, "drawRect:", draw_rect);
        add_method(view, "mouseMoved:", mouse_moved);
        add_method(view, "mouseDragged:", mouse_moved);
        add_method(view, "mouseExited:", mouse_exited);
        add_method(view, "mouseDown:", mouse_down);
        add_method(view, "mouseUp:", mouse_up);
        add_method(view, "keyDown:", key_down);
        add_method(view, "cancelOperation:", cancel_operation);
        add_method(view, "viewDidChangeBackingProperties", backing_properties_changed);
        add_method(view, "tick:", timer_tick);
        accessibility::add_view_methods(view);
        objc_registerClassPair(view);
        return Classes{delegate, view};
    }();
    return registered;
}

id new_object(Class cls)
{
    return msg::init(msg::alloc(reinterpret_cast<id>(cls)));
}

id make_main_menu()
{
    id menu_bar = msg::make_new(mac::cls("NSMenu"));
    id app_item = msg::make_new(mac::cls("NSMenuItem"));
    id app_menu = msg::make_new(mac::cls("NSMenu"));
    id quit_item = msg::init_menu_item(msg::alloc(mac::cls("NSMenuItem")), ns_string(app::text("menu.quit")),
                                       mac::sel("terminate:"), ns_string("q"));
    msg::add_item(app_menu, quit_item);
    msg::set_submenu(app_item, app_menu);
    msg::add_item(menu_bar, app_item);
    return menu_bar;
}

id make_window(shell::WindowBackground background, id delegate)
{
    id window = msg::init_window(msg::alloc(mac::cls("NSWindow")), view_frame(), k_style_mask, k_backing_buffered,
                                 mac::k_no);
    msg::set_released_when_closed(window, mac::k_no);
    msg::set_title(window, ns_string(app::text("window.install")));
    msg::set_titlebar_appears_transparent(window, mac::k_yes);
    msg::set_title_visibility(window, k_title_hidden);
    msg::set_background_color(window,
                              msg::color_with_srgb(background.red, background.green, background.blue, 1.0));
    msg::set_appearance(window, msg::appearance_named(NSAppearanceNameDarkAqua));
    msg::set_enabled(msg::standard_window_button(window, k_zoom_button), mac::k_no);
    msg::window_set_delegate(window, delegate);
    return window;
}

} // namespace

int run_app_shell(std::unique_ptr<app::InterfaceModel> model, std::unique_ptr<shell::Frontend> frontend,
                  shell::WindowBackground background)
{
    if (msg::is_main_thread() == mac::k_no)
        return 1;

    void* pool = objc_autoreleasePoolPush();
    g_storage = new Storage;
    Storage& storage = *g_storage;

    id application = shared_application();
    msg::set_activation_policy(application, k_activation_policy_regular);
    storage.delegate = new_object(classes().delegate);
    msg::application_set_delegate(application, storage.delegate);
    msg::set_main_menu(application, make_main_menu());

    storage.window = make_window(background, storage.delegate);
    storage.view = msg::init_with_frame(msg::alloc(reinterpret_cast<id>(classes().view)), view_frame());
    id tracking =
        msg::init_tracking_area(msg::alloc(mac::cls("NSTrackingArea")), Rect{}, k_tracking_options, storage.view, nullptr);
    msg::add_tracking_area(storage.view, tracking);
    msg::set_content_view(storage.window, storage.view);

    // A press through the accessibility API acts like a click on the button.
    accessibility::attach(storage.view, [](std::size_t index) {
        with_shell([&](shell::Shell& shell) { shell.press_button(index); });
    });
    storage.host = std::make_unique<AppKitHost>();
    storage.shell.emplace(std::move(model), std::move(frontend), *storage.host);
    storage.shell->update_scale(static_cast<float>(msg::backing_scale_factor(storage.window)));
    objc_autoreleasePoolPop(pool);

    msg::run(application);
    return 0;
}

} // namespace platform
