// keygen --out FILE: a new Ed25519 key pair. The private key goes to a new file that only its
// owner can read and is never printed; the public key is printed as the Base64 text that
// VANTORIA_RELEASE_KEY takes.

#include "base/encoding.h"
#include "base/setup_error.h"
#include "release/commands.h"
#include "release/options.h"
#include "update/manifest.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace release_tool {

namespace {

constexpr std::string_view k_name = "keygen";

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Writes all of `bytes`, or returns the error number.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace

int keygen(const Arguments& arguments)
{
    const auto options = Options::parse(arguments, {"out"});
    if (!options.has_value())
        return usage_error(k_name, options.error());
    const auto out = options.value().require("out");
    if (!out.has_value())
        return usage_error(k_name, out.error());
    if (!options.value().positional().empty())
        return usage_error(k_name, "unexpected argument " + options.value().positional().front());

    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_mem()));
    manifest::PublicKey public_key{};
    std::size_t public_length = public_key.size();
    if (!key || !pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_length) != 1)
        return failure(k_name, "could not make a key");
    char* pem_data = nullptr;
    const long pem_length = BIO_get_mem_data(pem.get(), &pem_data);

    // A new file only: an existing key is never replaced.
    const std::string& path = out.value();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
        return failure(k_name, path + " already exists; keygen never replaces a key");
    if (fd < 0)
        return failure(k_name, path + ": " + base::os_error_text(errno));
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (error == 0)
        error = write_all(fd, std::string_view(pem_data, static_cast<std::size_t>(pem_length)));
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return failure(k_name, path + ": " + base::os_error_text(error));
    }
    std::printf("%s\n", base::encode_base64(public_key).c_str());
    return k_exit_ok;
}

} // namespace release_tool
