// Hashes one file with manifest::sha256_file and prints "DIGEST SECONDS". Driven by
// bench/sha256_vs_openssl.sh, which compares it with `openssl dgst -sha256` on the same file.

#include "update/manifest.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sha256_file_run FILE\n");
        return 64;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto digest = manifest::sha256_file(argv[1]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!digest.has_value()) {
        std::fprintf(stderr, "sha256_file_run: error %d\n", digest.error());
        return 1;
    }
    std::printf("%s %.6f\n", digest.value().c_str(), elapsed.count());
    return 0;
}
