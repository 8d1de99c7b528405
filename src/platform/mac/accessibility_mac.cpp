#include "platform/mac/accessibility_mac.h"
#include "platform/mac/messages.h"
#include "setup/ui/app/localisation.h"

#include <string>
#include <utility>
#include <vector>

extern "C" {
// AppKit's accessibility functions are plain C functions.
void NSAccessibilityPostNotification(id element, id notification);
void NSAccessibilityPostNotificationWithUserInfo(id element, id notification, id user_info);
id NSAccessibilityUnignoredAncestor(id element);
id NSAccessibilityRoleDescription(id role, id subrole);
}

namespace platform::accessibility {

namespace {

using mac::NSUInteger;
using mac::Rect;
namespace msg = mac::msg;

// The values of AppKit's role, notification and key constants (NSAccessibilityButtonRole is
// @"AXButton", and so on).
constexpr const char* k_heading_role = "AXHeading";
constexpr const char* k_static_text_role = "AXStaticText";
constexpr const char* k_progress_role = "AXProgressIndicator";
constexpr const char* k_button_role = "AXButton";
constexpr const char* k_layout_changed = "AXLayoutChanged";
constexpr const char* k_value_changed = "AXValueChanged";
constexpr const char* k_announcement_requested = "AXAnnouncementRequested";
constexpr const char* k_focus_changed = "AXFocusedUIElementChanged";
constexpr const char* k_element_destroyed = "AXUIElementDestroyed";
constexpr const char* k_announcement_key = "AXAnnouncementKey";
constexpr const char* k_priority_key = "AXPriorityKey";
constexpr long k_priority_high = 90; // NSAccessibilityPriorityHigh

// One element of the description as the system sees it. The element object stays the same while
// the screen keeps its elements, so a screen reader's cursor stays where it is while the texts
// and the progress change.
struct Child {
    id element = nullptr; // retained
    app::AccessibleElement data;
};

struct State {
    id view = nullptr;
    std::function<void(std::size_t)> press;
    std::vector<Child> children;
    Class element_class = nullptr;
};

// Main-thread-only, kept for the life of the process.
State& state()
{
    static State* s = new State;
    return *s;
}

id ns_string(const std::string& text)
{
    return msg::string_with_utf8(text.c_str());
}

const Child* child_of(id element)
{
    for (const Child& child : state().children)
        if (child.element == element)
            return &child;
    return nullptr;
}

// The view takes no part in accessibility itself (it is ignored, as a plain NSView is): what is
// above its elements, and what answers where none of them does, is its nearest unignored
// ancestor, the window.
id unignored_ancestor(id view)
{
    return view ? NSAccessibilityUnignoredAncestor(view) : nullptr;
}

id role_of(app::Role role)
{
    switch (role) {
    case app::Role::Heading:
        return ns_string(k_heading_role);
    case app::Role::Text:
        return ns_string(k_static_text_role);
    case app::Role::Progress:
        return ns_string(k_progress_role);
    case app::Role::Button:
        return ns_string(k_button_role);
    }
    return nullptr;
}

// VantoriaSetupElement, a subclass of NSAccessibilityElement: every answer is read from the
// current description.

id element_role(id self, SEL)
{
    const Child* child = child_of(self);
    return child ? role_of(child->data.role) : nullptr;
}

// "AXHeading" has no public constant before macOS 26, and the systems before it need not know
// how to say it: the heading says what it is itself, in the interface's language. Every other
// role is said as the system says it.
id element_role_description(id self, SEL)
{
    const Child* child = child_of(self);
    if (!child)
        return nullptr;
    if (child->data.role == app::Role::Heading)
        return ns_string(std::string(app::text("accessibility.heading")));
    return NSAccessibilityRoleDescription(role_of(child->data.role), nullptr);
}

// The heading, the buttons and the progress bar are named by their label; a static text's words
// are its value.
id element_label(id self, SEL)
{
    const Child* child = child_of(self);
    return child && child->data.role != app::Role::Text ? ns_string(child->data.label) : nullptr;
}

id element_value(id self, SEL)
{
    const Child* child = child_of(self);
    if (!child)
        return nullptr;
    if (child->data.role == app::Role::Text)
        return ns_string(child->data.label);
    if (child->data.role == app::Role::Progress && child->data.progress)
        return msg::number_with_double(static_cast<double>(*child->data.progress));
    return nullptr;
}

// The progress bar's value runs from 0 to 1 and is said as a whole percent; nothing while it is
// indeterminate.
id element_value_description(id self, SEL)
{
    const Child* child = child_of(self);
    if (!child || child->data.role != app::Role::Progress || child->data.value_text.empty())
        return nullptr;
    return ns_string(child->data.value_text);
}

id element_min_value(id self, SEL)
{
    const Child* child = child_of(self);
    return child && child->data.role == app::Role::Progress ? msg::number_with_double(0.0) : nullptr;
}

id element_max_value(id self, SEL)
{
    const Child* child = child_of(self);
    return child && child->data.role == app::Role::Progress ? msg::number_with_double(1.0) : nullptr;
}

BOOL element_is_element(id, SEL)
{
    return mac::k_yes;
}

BOOL element_enabled(id self, SEL)
{
    const Child* child = child_of(self);
    return child && child->data.enabled ? mac::k_yes : mac::k_no;
}

BOOL element_focused(id self, SEL)
{
    const Child* child = child_of(self);
    return child && child->data.focused ? mac::k_yes : mac::k_no;
}

// The element's frame on the screen: from the flipped view to the window, then to the screen, at
// the moment it is asked (the window may have moved).
Rect element_frame(id self, SEL)
{
    const Child* child = child_of(self);
    id view = state().view;
    if (!child || !view)
        return {};
    const app::ViewRect& f = child->data.frame;
    const Rect in_view{{f.x, f.y}, {f.w, f.h}};
    const Rect in_window = msg::convert_rect_to_view(view, in_view, nullptr);
    id window = msg::window(view);
    return window ? msg::convert_rect_to_screen(window, in_window) : in_window;
}

id element_parent(id, SEL)
{
    return unignored_ancestor(state().view);
}

BOOL element_press(id self, SEL)
{
    const Child* child = child_of(self);
    if (!child || child->data.role != app::Role::Button || !child->data.enabled || !child->data.button)
        return mac::k_no;
    // Pressing may replace the children: nothing of child is used after this.
    const std::size_t index = *child->data.button;
    if (state().press)
        state().press(index);
    return mac::k_yes;
}

// The view's own answers.

id view_children(id, SEL)
{
    std::vector<id> elements;
    for (const Child& child : state().children)
        elements.push_back(child.element);
    return msg::array_with_objects(elements.data(), static_cast<NSUInteger>(elements.size()));
}

// The element under a point on the screen (VoiceOver follows the pointer), or the view's
// unignored ancestor.
id view_hit_test(id self, SEL, mac::Point point)
{
    for (const Child& child : state().children) {
        const Rect r = element_frame(child.element, nullptr);
        if (point.x >= r.origin.x && point.x < r.origin.x + r.size.width && point.y >= r.origin.y &&
            point.y < r.origin.y + r.size.height)
            return child.element;
    }
    return unignored_ancestor(self);
}

id view_focused_element(id self, SEL)
{
    for (const Child& child : state().children)
        if (child.data.focused)
            return child.element;
    return unignored_ancestor(self);
}

template <typename F>
void add_method(Class cls, const char* selector, F function)
{
    class_addMethod(cls, mac::sel(selector), reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function)),
                    mac::method_types(function).c_str());
}

bool same_elements(const std::vector<Child>& children, const app::Description& description)
{
    if (children.size() != description.elements.size())
        return false;
    for (std::size_t i = 0; i < children.size(); ++i)
        if (children[i].data.role != description.elements[i].role ||
            children[i].data.button != description.elements[i].button)
            return false;
    return true;
}

template <typename Which>
id element_where(Which which)
{
    for (const Child& child : state().children)
        if (which(child.data))
            return child.element;
    return nullptr;
}

id focused_element()
{
    return element_where([](const app::AccessibleElement& e) { return e.focused; });
}

} // namespace

void add_view_methods(Class view_class)
{
    add_method(view_class, "accessibilityChildren", view_children);
    add_method(view_class, "accessibilityFocusedUIElement", view_focused_element);
    add_method(view_class, "accessibilityHitTest:", view_hit_test);

    Class element = objc_allocateClassPair(objc_getClass("NSAccessibilityElement"), "VantoriaSetupElement", 0);
    add_method(element, "accessibilityRole", element_role);
    add_method(element, "accessibilityRoleDescription", element_role_description);
    add_method(element, "accessibilityLabel", element_label);
    add_method(element, "accessibilityValue", element_value);
    add_method(element, "accessibilityValueDescription", element_value_description);
    add_method(element, "accessibilityMinValue", element_min_value);
    add_method(element, "accessibilityMaxValue", element_max_value);
    add_method(element, "isAccessibilityElement", element_is_element);
    add_method(element, "isAccessibilityEnabled", element_enabled);
    add_method(element, "isAccessibilityFocused", element_focused);
    add_method(element, "accessibilityFrame", element_frame);
    add_method(element, "accessibilityParent", element_parent);
    add_method(element, "accessibilityPerformPress", element_press);
    objc_registerClassPair(element);
    state().element_class = element;
}

void attach(id view, std::function<void(std::size_t index)> press)
{
    // Elements of another view are no longer anyone's.
    for (const Child& child : std::exchange(state().children, {}))
        msg::release(child.element);
    state().view = view;
    state().press = std::move(press);
}

void description_changed(const app::Description& description)
{
    State& s = state();
    if (!s.element_class)
        return;
    id focused_before = focused_element();
    if (same_elements(s.children, description)) {
        for (std::size_t i = 0; i < s.children.size(); ++i)
            s.children[i].data = description.elements[i];
    } else {
        std::vector<Child> old = std::exchange(s.children, {});
        for (const app::AccessibleElement& data : description.elements)
            s.children.push_back({msg::init(msg::alloc(reinterpret_cast<id>(s.element_class))), data});
        for (const Child& child : old) {
            NSAccessibilityPostNotification(child.element, ns_string(k_element_destroyed));
            msg::release(child.element);
        }
    }
    id focused_after = focused_element();
    if (focused_after && focused_after != focused_before)
        NSAccessibilityPostNotification(focused_after, ns_string(k_focus_changed));

    // The buttons Return and Escape stand for are the window's default and cancel buttons.
    if (id window = s.view ? msg::window(s.view) : nullptr) {
        msg::set_accessibility_default_button(
            window, element_where([](const app::AccessibleElement& e) { return e.is_default; }));
        msg::set_accessibility_cancel_button(
            window, element_where([](const app::AccessibleElement& e) { return e.is_cancel; }));
    }
}

void announce(const app::Announcement& announcement)
{
    id view = state().view;
    if (!view)
        return;
    NSAccessibilityPostNotification(unignored_ancestor(view), ns_string(k_layout_changed));
    id keys[] = {ns_string(k_announcement_key), ns_string(k_priority_key)};
    id values[] = {ns_string(announcement.text()), msg::number_with_long(k_priority_high)};
    id user_info = msg::dictionary_with_objects(values, keys, NSUInteger{2});
    id window = msg::window(view);
    NSAccessibilityPostNotificationWithUserInfo(window ? window : view, ns_string(k_announcement_requested), user_info);
}

void progress_changed()
{
    if (id bar = element_where([](const app::AccessibleElement& e) { return e.role == app::Role::Progress; }))
        NSAccessibilityPostNotification(bar, ns_string(k_value_changed));
}

} // namespace platform::accessibility
