// Running applications on macOS: NSWorkspace's list of NSRunningApplication objects. Each
// listed application is retained for the duration of one operation.

#include "base/child_process.h"
#include "platform/mac/messages.h"
#include "setup/running_apps.h"

namespace setup {

namespace {

using mac::NSUInteger;
namespace msg = mac::msg;

std::shared_ptr<void> retained(id object)
{
    msg::retain(object);
    return std::shared_ptr<void>(object, [](void* p) { msg::release(static_cast<id>(p)); });
}

class AppKitWorkspace final : public Workspace {
public:
    std::vector<RunningApp> running_applications() override
    {
        std::vector<RunningApp> apps;
        id pool = msg::init(msg::alloc(mac::cls("NSAutoreleasePool")));
        id workspace = msg::shared_workspace();
        id list = workspace ? msg::running_applications(workspace) : nullptr;
        const NSUInteger count = list ? msg::count(list) : 0;
        for (NSUInteger i = 0; i < count; ++i) {
            id app = msg::object_at_index(list, i);
            RunningApp entry;
            entry.pid = msg::process_identifier(app);
            if (id url = msg::bundle_url(app))
                entry.bundle_path = mac::utf8(msg::path(url));
            entry.handle = retained(app);
            apps.push_back(std::move(entry));
        }
        msg::drain(pool);
        return apps;
    }

    void terminate(const RunningApp& app) override { msg::terminate_application(static_cast<id>(app.handle.get())); }
    void force_terminate(const RunningApp& app) override { msg::force_terminate(static_cast<id>(app.handle.get())); }

    void open_new_instance(const std::string& target) override
    {
        (void)base::spawn_detached("/usr/bin/open", {"-n", target});
    }
};

} // namespace

Workspace& system_workspace()
{
    static AppKitWorkspace workspace;
    return workspace;
}

} // namespace setup
