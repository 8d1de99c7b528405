// Running applications on macOS: NSWorkspace's list of NSRunningApplication objects. Each
// listed application is retained for the duration of one operation.

#include "base/child_process.h"
#include "platform/mac/objc.h"
#include "setup/running_apps.h"

namespace setup {

namespace {

using NSUInteger = unsigned long;

std::shared_ptr<void> retained(id object)
{
    mac::send(object, "retain");
    return std::shared_ptr<void>(object, [](void* p) { mac::send<void>(static_cast<id>(p), "release"); });
}

class AppKitWorkspace final : public Workspace {
public:
    std::vector<RunningApp> running_applications() override
    {
        std::vector<RunningApp> apps;
        id pool = mac::send(mac::send(mac::cls("NSAutoreleasePool"), "alloc"), "init");
        id workspace = mac::send(mac::cls("NSWorkspace"), "sharedWorkspace");
        id list = workspace ? mac::send(workspace, "runningApplications") : nullptr;
        const NSUInteger count = list ? mac::send<NSUInteger>(list, "count") : 0;
        for (NSUInteger i = 0; i < count; ++i) {
            id app = mac::send(list, "objectAtIndex:", i);
            RunningApp entry;
            entry.pid = mac::send<int>(app, "processIdentifier");
            if (id url = mac::send(app, "bundleURL"))
                entry.bundle_path = mac::utf8(mac::send(url, "path"));
            entry.handle = retained(app);
            apps.push_back(std::move(entry));
        }
        mac::send<void>(pool, "drain");
        return apps;
    }

    void terminate(const RunningApp& app) override { mac::send<BOOL>(static_cast<id>(app.handle.get()), "terminate"); }
    void force_terminate(const RunningApp& app) override
    {
        mac::send<BOOL>(static_cast<id>(app.handle.get()), "forceTerminate");
    }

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
