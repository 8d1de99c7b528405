#include "setup/ui/app/accessibility.h"

#include "setup/ui/app/screen_content.h"

#include <cstdio>

namespace app {

namespace {

const char* role_name(Role role)
{
    switch (role) {
    case Role::Heading:
        return "heading";
    case Role::Text:
        return "text";
    case Role::Progress:
        return "progress";
    case Role::Button:
        return "button";
    }
    return "text";
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + '"';
}

std::string fixed(float value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
    return buffer;
}

} // namespace

std::string format_description(const Description& description)
{
    std::string out;
    for (const AccessibleElement& e : description.elements) {
        out += role_name(e.role);
        out += ' ' + quoted(e.label);
        if (e.role == Role::Progress)
            out += " value=" + (e.progress ? fixed(*e.progress, 3) : std::string("indeterminate"));
        if (e.role == Role::Button) {
            if (!e.enabled)
                out += " disabled";
            if (e.is_default)
                out += " default";
            if (e.is_cancel)
                out += " cancel";
        }
        for (const float v : {e.frame.x, e.frame.y, e.frame.w, e.frame.h})
            out += ' ' + fixed(v, 2);
        out += '\n';
    }
    return out;
}

std::string Announcement::text() const { return body.empty() ? title : title + '\n' + body; }

std::optional<Announcement> Announcer::poll(const InterfaceModel& model)
{
    const Seen now{model.screen, model.screen == Screen::Progress ? model.job_phase() : std::nullopt};
    const bool first = !m_seen;
    if (!first && *m_seen == now)
        return std::nullopt;
    m_seen = now;
    if (first)
        return std::nullopt;
    ScreenContent content = screen_content(model);
    return Announcement{std::move(content.title), std::move(content.body)};
}

} // namespace app
