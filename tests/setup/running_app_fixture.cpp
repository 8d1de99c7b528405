// Stands in for a running application in tests: copied into a bundle's Contents/MacOS and run.
//   running_app_fixture [--ignore-term] [--marker FILE]
// Writes its pid to FILE once it runs (atomically), then waits for signals until it ends (at
// the latest after two minutes).

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::alarm(120); // never outlives a test run that lost track of it
    std::string marker;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--ignore-term")
            std::signal(SIGTERM, SIG_IGN);
        else if (argument == "--marker" && i + 1 < argc)
            marker = argv[++i];
    }
    if (!marker.empty()) {
        const std::string partial = marker + ".partial";
        if (std::FILE* file = std::fopen(partial.c_str(), "w")) {
            std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
            std::fclose(file);
            std::rename(partial.c_str(), marker.c_str());
        }
    }
    for (;;)
        ::pause();
}
