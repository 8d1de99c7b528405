// vantoria-release COMMAND [ARGUMENTS]

#include "release/commands.h"

#include <cstdio>
#include <iterator>

namespace {

using release_tool::Command;

// One line per command, in the order `help` lists them.
constexpr Command k_commands[] = {
    {"keygen", "--out FILE", "make a new release key pair; prints the public key for VANTORIA_RELEASE_KEY",
     release_tool::keygen},
    {"sign",
     "--key FILE --package ZIP --id ID --version V --build N [--platform macos] [--arch x86_64] "
     "[--channel stable] [--notes TEXT] [--url PATH] [--install button|start] [--published-at TEXT]",
     "sign a package; prints the release record", release_tool::sign},
    {"inspect", "[--key BASE64] FILE|-",
     "read a latest-release reply as the setup program does; exit 1 when it is unreadable, 2 when --key "
     "is given and the release would not be installed",
     release_tool::inspect},
    {"seal", "APP", "seal a bundle (and the bundles nested in it) for the signature check", release_tool::seal},
    {"pack", "APP --out ZIP", "make a release package with the sealed bundle APP at its top level",
     release_tool::pack},
    {"check-server", "ORIGIN [--key BASE64] [--download DIR] [--probe-resume]",
     "talk to a release server as the setup program does and check the contract point by point; the last "
     "line is \"result: ok VERSION\" or \"result: KIND DETAIL\" (exit 1)",
     release_tool::check_server},
    {"publish", "--key FILE --package ZIP --id ID --version V --build N [sign's options] --out DIR",
     "sign a package and lay out a static release server in DIR (v1/updates/latest and the package)",
     release_tool::publish},
};

// The stream is a parameter because help that was asked for belongs on stdout, while help shown
// for a missing command goes to stderr. The fields are string views, which carry a length and no
// promise of a closing null, so each is printed with "%.*s", whose precision must be an int.
void print_help(std::FILE* out)
{
    std::fprintf(out, "usage: vantoria-release COMMAND [ARGUMENTS]\n\n");
    for (const Command& command : k_commands)
        std::fprintf(out, "  %.*s %.*s\n      %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                     static_cast<int>(command.usage.size()), command.usage.data(),
                     static_cast<int>(command.summary.size()), command.summary.data());
}

} // namespace

// Picks the command by its exact name and returns that command's own exit code unchanged. With
// "pack App --out a.zip", argc is 5 and the command receives the three arguments App, --out and
// a.zip.
int main(int argc, char** argv)
{
    // This has to come before argv[1] is read: with no arguments that entry is a null pointer,
    // which a string_view can't be built from.
    if (argc < 2) {
        print_help(stderr);
        return release_tool::k_exit_usage;
    }
    const std::string_view name = argv[1];
    // The help names are matched ahead of the table, so an entry in k_commands with one of these
    // names would never run.
    if (name == "help" || name == "--help" || name == "-h") {
        print_help(stdout);
        return release_tool::k_exit_ok;
    }
    // argc is at least 2 here, so argv + 2 is at most argv + argc, and a command given without
    // arguments gets an empty list.
    for (const Command& command : k_commands) {
        if (command.name == name)
            return command.run(release_tool::Arguments(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "vantoria-release: unknown command %s (see vantoria-release help)\n", argv[1]);
    return release_tool::k_exit_usage;
}
