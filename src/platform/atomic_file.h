#pragma once

// Writing a file aside and putting it in the place of another in one step.

#include "platform/error.h"
#include "platform/unique_fd.h"

#include <string>
#include <sys/types.h>

namespace quillmoor {

class AtomicFile {
public:
    // A new temporary file in the folder `dirfd`, to take the place of `name` there.
    // Where the file system allows it the temporary has no name at all until commit, so
    // a daemon killed before then leaves nothing behind. A named temporary of `name` that
    // a writer killed during its commit left behind is removed first.
    static ErrorOr<AtomicFile> create(int dirfd, std::string name);

    // A file to appear as `name` in the folder `dirfd`, where nothing may be yet
    // (EEXIST). Where the file system allows it the file has no name until
    // commit_new, so it is never seen partly written; elsewhere it is made under `name`
    // at once and removed again when commit_new is not reached.
    static ErrorOr<AtomicFile> create_new(int dirfd, std::string name);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary when commit was not reached.
    ~AtomicFile();

    int fd() const { return m_fd.get(); }

    // Flushes the data, gives the file `mode` and owner, renames it over `name` and
    // flushes the folder. For a file from create.
    ErrorOr<void> commit(mode_t mode, uid_t uid, gid_t gid);

    // Puts the file under its name, never over anything (EEXIST). Nothing is flushed and
    // no metadata given: the caller has set what it wants on fd(). For a file from
    // create_new.
    ErrorOr<void> commit_new();

private:
    AtomicFile(int dirfd, std::string name, UniqueFd fd, std::string temp_name)
        : m_dirfd(dirfd), m_name(std::move(name)), m_fd(std::move(fd)), m_temp_name(std::move(temp_name))
    {
    }

    int m_dirfd { -1 };
    std::string m_name;
    UniqueFd m_fd;
    // The file's name while it has one: empty while it is unnamed (O_TMPFILE).
    std::string m_temp_name;
    bool m_committed { false };
};

}
