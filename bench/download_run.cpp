// Downloads one package with online::download_package and prints "SECONDS". Driven by
// bench/download_vs_curl.sh, which compares it with `curl -o` against the same loopback nginx.
//   download_run ORIGIN PATH SIZE FILE      (FILE is replaced)

#include "setup/online/download_package.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: download_run ORIGIN PATH SIZE FILE\n");
        return 64;
    }
    manifest::Release release;
    release.id = "bench";
    release.url = argv[2];
    release.size = std::stoull(argv[3]);
    ::unlink(argv[4]);

    auto loop = remote::EventLoop::create();
    if (!loop.has_value())
        return 1;
    auto server = remote::Server::create(argv[1], loop.value());
    if (!server.has_value()) {
        std::fprintf(stderr, "download_run: %s\n", server.error().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = online::download_package(*server.value(), release, argv[4]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!result.has_value()) {
        std::fprintf(stderr, "download_run: failed: %s\n", result.error().text().c_str());
        return 1;
    }
    std::printf("%.6f\n", elapsed.count());
    return 0;
}
