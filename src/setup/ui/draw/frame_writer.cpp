#include "setup/ui/draw/frame_writer.h"

#include "setup/ui/draw/description.h"
#include "setup/ui/draw/frame.h"
#include "setup/ui/draw/png.h"

#include <charconv>
#include <cmath>
#include <thread>

namespace draw {

namespace {

template <typename T>
bool parse_number(const std::string& text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

bool parse_float(const std::string& text, float& value)
{
    // std::from_chars for float is missing from libstdc++ 10 and older; strtof reads the same.
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

std::optional<base::Phase> phase_named(const std::string& name)
{
    const char* names[] = {"checking", "downloading", "unpacking", "closing", "finishing"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (name == names[i])
            return static_cast<base::Phase>(i);
    return std::nullopt;
}

std::optional<base::SetupError> error_named(const std::string& kind, const std::string& detail)
{
    using E = base::SetupError;
    if (kind == "space") {
        std::uint64_t missing = 0;
        if (!parse_number(detail.empty() ? std::string("0") : detail, missing))
            return std::nullopt;
        return E::space(missing);
    }
    if (kind == "still_running")
        return E::still_running();
    if (kind == "io")
        return E::io(detail);
    if (kind == "no_key")
        return E::no_key();
    if (kind == "offline")
        return E::offline();
    if (kind == "no_release")
        return E::no_release();
    if (kind == "rejected")
        return E::rejected(detail);
    if (kind == "old_system")
        return E::old_system(detail);
    return std::nullopt; // "cancelled" has no screen
}

} // namespace

base::Result<FrameRequest, std::string> parse_frame_request(const std::vector<std::string>& arguments,
                                                            FrameOutput output)
{
    FrameRequest request;
    std::size_t first_option = 0;
    if (output == FrameOutput::Png) {
        if (arguments.empty() || arguments[0].empty() || arguments[0][0] == '-')
            return base::fail(std::string("--render-frame needs an output file"));
        request.output = arguments[0];
        first_option = 1;
    }
    std::string error_kind;
    std::string detail;
    for (std::size_t i = first_option; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size())
            return base::fail("option '" + option + "' needs a value");
        const std::string& value = arguments[i + 1];
        bool ok = true;
        if (option == "--screen") {
            if (value == "running")
                request.screen = app::Screen::Running;
            else if (value == "progress")
                request.screen = app::Screen::Progress;
            else if (value == "error")
                request.screen = app::Screen::Error;
            else
                ok = false;
        } else if (option == "--at") {
            ok = parse_float(value, request.at_seconds);
        } else if (option == "--scale") {
            ok = parse_float(value, request.scale) && request.scale > 0 && request.scale <= 8;
        } else if (option == "--phase") {
            const auto phase = phase_named(value);
            ok = phase.has_value();
            request.phase = phase.value_or(base::Phase::Checking);
        } else if (option == "--done") {
            ok = parse_number(value, request.done);
        } else if (option == "--total") {
            ok = parse_number(value, request.total);
        } else if (option == "--version") {
            request.version = value;
        } else if (option == "--error") {
            error_kind = value;
        } else if (option == "--detail") {
            detail = value;
        } else if (option == "--hover" || option == "--press" || option == "--focus") {
            std::size_t index = 0;
            ok = parse_number(value, index);
            (option == "--hover" ? request.hover : option == "--press" ? request.press : request.focus) = index;
        } else {
            return base::fail("unknown option '" + option + "'");
        }
        if (!ok)
            return base::fail("invalid value '" + value + "' for " + option);
    }
    if (!error_kind.empty()) {
        const auto error = error_named(error_kind, detail);
        if (!error)
            return base::fail("invalid value '" + error_kind + "' for --error");
        request.error = *error;
    }
    return request;
}

namespace {

// The interface model in the requested state, created at start, with the world left out.
std::unique_ptr<app::InterfaceModel> staged_model(const FrameRequest& request, const setup::Settings& settings,
                                                  app::Instant start)
{
    app::ModelHooks hooks;
    const bool running = request.screen == app::Screen::Running;
    hooks.is_running = [running](const std::string&) { return running; };
    hooks.launch_app = [](const std::string&, bool) {};
    const base::SetupError error = request.error;
    const bool failing = request.screen == app::Screen::Error;
    hooks.run_job = [error, failing](const online::InstallJob&) -> base::JobResult {
        return base::fail(failing ? error : base::SetupError::cancelled());
    };
    auto model = std::make_unique<app::InterfaceModel>(settings, start, hooks);
    model->on_launched(start);
    if (failing) {
        // The job returns its error at once; collecting it shows the error screen.
        while (model->job && !model->job->thread.finished())
            std::this_thread::yield();
        (void)model->tick(start);
    } else if (model->job) {
        base::Progress& progress = *model->job->progress;
        progress.set_phase(request.phase);
        progress.set_done(request.done);
        progress.set_total(request.total);
        progress.set_version(request.version);
    }
    const app::Screen screen = model->screen;
    if (request.hover) {
        model->hover_tween(screen, *request.hover) = app::Tween::standing(1);
        model->press_tween(screen, *request.hover) = app::Tween::standing(1.045f);
    }
    if (request.press) {
        model->hover_tween(screen, *request.press) = app::Tween::standing(1);
        model->press_tween(screen, *request.press) = app::Tween::standing(0.96f);
    }
    // A focus on a button that cannot hold it (none there, or disabled) shows no ring and is
    // described nowhere, as the model would never put it there.
    model->focus_target = request.focus;
    return model;
}

} // namespace

base::Result<void, std::string> write_frame(const FrameRequest& request, const setup::Settings& settings)
{
    const app::Instant start = app::Clock::now();
    const auto model = staged_model(request, settings, start);
    FrameState state(settings.dark ? ThemeVariant::Dark : ThemeVariant::Light);
    set_scale(state, request.scale);
    const auto at = std::chrono::duration_cast<app::Duration>(std::chrono::duration<double>(request.at_seconds));
    const Canvas& frame = render_frame(*model, state, start + at);
    return write_png(request.output, frame);
}

std::string describe_frame(const FrameRequest& request, const setup::Settings& settings)
{
    const auto model = staged_model(request, settings, app::Clock::now());
    text::TextEngine engine;
    return app::format_description(describe(*model, engine));
}

} // namespace draw
