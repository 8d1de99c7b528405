#pragma once
// Writes ZIP archives with libarchive: single entries, or a whole folder tree with symbolic
// links kept as links and permission bits kept. Used by `vantoria-release pack` and by tests
// that need archives of any shape.

#include "base/result.h"

#include <memory>
#include <string>
#include <sys/types.h>

struct archive;

namespace zip {

class Writer {
public:
    static base::Result<Writer, std::string> create(const std::string& path);

    base::Result<void, std::string> add_file(const std::string& name, const std::string& bytes, mode_t perm = 0644);
    base::Result<void, std::string> add_directory(const std::string& name, mode_t perm = 0755);
    base::Result<void, std::string> add_symlink(const std::string& name, const std::string& target);
    // folder and everything below it, named name_in_archive and below; links not followed.
    base::Result<void, std::string> add_tree(const std::string& folder, const std::string& name_in_archive);
    // Finishes the archive; its central directory is written here.
    base::Result<void, std::string> close();

private:
    struct Deleter {
        void operator()(archive* a) const;
    };
    explicit Writer(archive* a) : m_archive(a) {}
    base::Result<void, std::string> add_disk_file(const std::string& path, const std::string& name, mode_t perm, time_t mtime);

    std::unique_ptr<archive, Deleter> m_archive;
};

} // namespace zip
