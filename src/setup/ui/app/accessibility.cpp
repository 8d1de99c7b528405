#include "setup/ui/app/accessibility.h"

#include "setup/ui/app/screen_content.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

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
            if (e.focused)
                out += " focused";
        }
        for (const float v : {e.frame.x, e.frame.y, e.frame.w, e.frame.h})
            out += ' ' + fixed(v, 2);
        out += '\n';
    }
    return out;
}

std::string Announcement::text() const { return body.empty() ? title : title + '\n' + body; }

int whole_percent(float progress) { return static_cast<int>(std::lround(std::clamp(progress, 0.0f, 1.0f) * 100.0f)); }

std::optional<Announcement> Announcer::poll(const InterfaceModel& model)
{
    if (!m_shown)
        return std::nullopt;
    const Seen now{model.screen, model.screen == Screen::Progress ? model.job_phase() : std::nullopt};
    const std::optional<Seen> before = std::exchange(m_seen, now);
    if (before == now)
        return std::nullopt;
    if (before && before->screen == now.screen && before->phase && !now.phase)
        return std::nullopt; // the job ended here
    ScreenContent content = screen_content(model);
    return Announcement{std::move(content.title), std::move(content.body)};
}

bool ProgressNotices::poll(const Description& description, Instant now)
{
    const auto bar = std::find_if(description.elements.begin(), description.elements.end(),
                                  [](const AccessibleElement& e) { return e.role == Role::Progress; });
    if (bar == description.elements.end()) {
        m_bar = false;
        return false;
    }
    const std::optional<int> percent = bar->progress ? std::optional(whole_percent(*bar->progress)) : std::nullopt;
    if (!std::exchange(m_bar, true)) {
        m_percent = percent;
        return false;
    }
    if (percent == m_percent || (m_told_at && now >= *m_told_at && now - *m_told_at < k_interval))
        return false;
    m_percent = percent;
    m_told_at = now;
    return true;
}

} // namespace app
