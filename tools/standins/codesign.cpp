// codesign --verify [--deep] [--strict] BUNDLE...: checks each bundle's seal (see seal.h).
// Exit status 0 when every bundle matches its seal, 1 otherwise, 2 for a usage error.

#include "standins/end_with_parent.h"
#include "standins/seal.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: codesign --verify [--deep] [--strict] [-v] BUNDLE...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    standins::end_with_parent();
    bool verify = false;
    seal::Depth depth = seal::Depth::Shallow;
    std::vector<std::string> bundles;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verify" || argument == "-v")
            verify = true;
        else if (argument == "--deep")
            depth = seal::Depth::Deep;
        else if (argument == "--strict")
            continue; // every check is strict here
        else if (!argument.empty() && argument[0] == '-')
            return usage();
        else
            bundles.push_back(argument);
    }
    if (!verify || bundles.empty())
        return usage();

    int status = 0;
    for (const auto& bundle : bundles) {
        const auto problems = seal::verify(bundle, depth);
        for (const auto& problem : problems)
            std::fprintf(stderr, "%s: %s\n", bundle.c_str(), problem.c_str());
        if (!problems.empty())
            status = 1;
    }
    return status;
}
