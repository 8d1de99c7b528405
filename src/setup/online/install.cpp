#include "setup/online/install.h"

#include "base/encoding.h"
#include "base/free_space.h"
#include "base/side_task.h"
#include "base/story.h"
#include "setup/release_settings.h"
#include "update/bundle.h"
#include "update/manifest.h"
#include "update/stage.h"

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace online {

namespace {

using base::Phase;
using base::SetupError;

std::string_view phase_name(Phase phase)
{
    switch (phase) {
    case Phase::Checking: return "checking";
    case Phase::Downloading: return "downloading";
    case Phase::Unpacking: return "unpacking";
    case Phase::Closing: return "closing";
    case Phase::Finishing: return "finishing";
    }
    return "checking";
}

void start_phase(base::Progress& progress, Phase phase)
{
    progress.start_phase(phase);
    story::tell("phase: " + std::string(phase_name(phase)));
}

// Removes the staging folders when the job ends, whatever the outcome: this run's, and any of an
// ended run that reappeared since the start. A tool of a killed run (ditto on a Mac, which
// nothing ends with it) may still have been filling its folder when the leftovers were cleaned.
class StagingCleanup {
public:
    explicit StagingCleanup(std::string parent) : m_parent(std::move(parent)) {}
    ~StagingCleanup() { stage::clean_staging_leftovers(m_parent); }
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;

private:
    std::string m_parent;
};

base::Result<std::string, SetupError> download(const InstallJob& job, const InstallEnvironment& environment,
                                               const manifest::PublicKey& key, manifest::Release& release)
{
    auto loop = remote::EventLoop::create();
    if (!loop.has_value())
        return base::fail(std::move(loop).error());
    auto server = remote::Server::create(environment.server_origin, loop.value(), environment.server_options);
    if (!server.has_value())
        return base::fail(SetupError::io(std::move(server).error()));
    auto fetched = fetch_release(*server.value(), key, job.cache_directory, environment.free_space, *job.progress,
                                 *job.cancel);
    if (!fetched.has_value())
        return base::fail(std::move(fetched).error());
    release = std::move(fetched.value().release);
    return std::move(fetched.value().package_path);
}

// Digest, unpacking and the system check; yields the new bundle inside staging, whose flush to
// the medium is started in flushing as soon as it is unpacked and goes on while it is checked.
base::Result<std::string, SetupError> check_package(const std::string& package_path, const std::string& staging,
                                                    const manifest::Release& release,
                                                    const InstallEnvironment& environment,
                                                    std::optional<stage::StagedFlush>& flushing)
{
    // On the medium before it is judged: a package whose data a power cut took would otherwise be
    // kept as complete by the next run and rejected there. The digest is computed meanwhile.
    base::SideTask flushing_package([&] { return stage::disk_calls().flush_file(package_path.c_str()); });
    auto digest = manifest::sha256_file(package_path);
    if (const int error = flushing_package.wait(); error != 0)
        return base::fail(base::os_error(error));
    if (!digest.has_value())
        return base::fail(base::os_error(digest.error()));
    if (digest.value() != release.sha256) {
        ::unlink(package_path.c_str());
        return base::fail(SetupError::rejected(k_digest_mismatch_text));
    }
    auto bundle = package::unpack(package_path, staging, environment.tools,
                                  [&](const std::string& unpacked) { flushing.emplace(unpacked); });
    if (!bundle.has_value())
        return base::fail(SetupError::rejected(std::move(bundle).error()));
    if (auto minimum = package::needs_newer_os(bundle.value(), environment.tools))
        return base::fail(SetupError::old_system(std::move(*minimum)));
    return std::move(bundle).value();
}

} // namespace

namespace {

std::optional<remote::Limits> g_limits_for_testing;

} // namespace

void set_limits_for_testing(remote::Limits limits) { g_limits_for_testing = limits; }

InstallEnvironment InstallEnvironment::system()
{
    InstallEnvironment environment;
    if (g_limits_for_testing)
        environment.server_options.limits = *g_limits_for_testing;
    environment.release_key = setup::release_settings().release_key;
    environment.server_origin = setup::release_settings().server_origin;
    environment.tools = package::Tools::system();
    environment.free_space = base::free_space;
    return environment;
}

base::JobResult install(const InstallJob& job)
{
    return install_with(job, InstallEnvironment::system());
}

namespace {

base::JobResult run_steps(const InstallJob& job, const InstallEnvironment& environment)
{
    base::Progress& progress = *job.progress;
    setup::Workspace& workspace = environment.workspace ? *environment.workspace : setup::system_workspace();

    const auto parent = bundle::parent(job.target);
    if (!parent)
        return base::fail(SetupError::io(stage::k_no_parent_text));
    if (!parent->empty()) {
        std::error_code ec;
        std::filesystem::create_directories(*parent, ec);
        if (ec)
            return base::fail(base::os_error(ec.value()));
    }
    // A swap cut short by a crash or a power cut may have left the only good bundle in a backup:
    // it goes back before the leftovers are removed, and backups go only beside a good target.
    const auto backups = stage::restore_interrupted_swap(
        job.target, [&](const std::string& bundle) { return package::check_bundle(bundle, environment.tools).has_value(); });
    stage::clean_leftovers(*parent, backups);
    const std::string staging = stage::staging_path(*parent);
    const StagingCleanup cleanup(*parent);

    const auto key = manifest::decode_key(base::trim_unicode_space(environment.release_key));
    if (!key)
        return base::fail(SetupError::no_key());
    start_phase(progress, Phase::Checking);

    manifest::Release release;
    auto package_path = download(job, environment, *key, release);
    if (!package_path.has_value())
        return base::fail(std::move(package_path).error());
    if (job.cancel->is_set())
        return base::fail(SetupError::cancelled());

    start_phase(progress, Phase::Unpacking);
    std::optional<stage::StagedFlush> flushing;
    auto new_bundle = check_package(package_path.value(), staging, release, environment, flushing);
    if (!new_bundle.has_value())
        return base::fail(std::move(new_bundle).error());
    // From here on a retry downloads again.
    ::unlink(package_path.value().c_str());

    if (job.close_running) {
        start_phase(progress, Phase::Closing);
        if (auto closed = setup::close_running(job.target, workspace, environment.close_timing); !closed.has_value())
            return base::fail(std::move(closed).error());
    }
    start_phase(progress, Phase::Finishing);
    if (setup::is_running(job.target, workspace))
        return base::fail(SetupError::still_running());
    if (!flushing)
        flushing.emplace(new_bundle.value());
    if (auto swapped = stage::swap_into_place(*flushing, job.target); !swapped.has_value())
        return base::fail(std::move(swapped).error());
    return release.version;
}

} // namespace

base::JobResult install_with(const InstallJob& job, const InstallEnvironment& environment)
{
    story::tell("install into " + job.target + (job.close_running ? ", closing a running copy" : "")
                    + ", packages in " + job.cache_directory,
                story::Disclosure::Private);
    base::JobResult result = run_steps(job, environment);
    if (result.has_value())
        story::tell("install ended: ok " + result.value());
    else
        story::tell("install ended: " + std::string(base::kind_name(result.error().kind())) + " "
                    + base::result_detail(result.error()));
    return result;
}

} // namespace online
