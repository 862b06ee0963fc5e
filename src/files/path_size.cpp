#include "files/path_size.h"

#include "platform/system.h"
#include "platform/utf8.h"
#include "service/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmoor {

namespace {

// The only bit of the mode that decides "folder". Block devices and sockets carry it as
// well and so count as folders, as they do on the platform the companion comes from;
// they weigh nothing either way.
constexpr uint32_t kDirectoryBit = 0x4000;

constexpr uint64_t kFlaggedBlock = 4096;
constexpr size_t kDirentBufferSize = size_t { 64 } * 1024;
constexpr unsigned kMaxThreads = 4;

constexpr uint64_t kFlagAttributes = STATX_ATTR_COMPRESSED | STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND
    | STATX_ATTR_NODUMP | STATX_ATTR_ENCRYPTED | STATX_ATTR_VERITY;

constexpr int kEntryStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr unsigned kEntryStatMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_BLOCKS;

// A walk of one folder tree by several threads. Folders waiting to be read are kept as
// their name plus a shared handle on the folder that holds them, so the walk opens every
// folder relative to its parent, never follows a link, and keeps open only the folders
// that still have unread subfolders.
class FolderWalk {
public:
    FolderWalk(bool disk_mode, const FolderWalkLimits& limits)
        : m_disk_mode(disk_mode)
        , m_deadline(std::chrono::steady_clock::now() + limits.budget)
        , m_threads(limits.threads ? limits.threads : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads))
    {
    }

    uint64_t run(int root_fd)
    {
        std::vector<std::byte> buffer(kDirentBufferSize);
        uint64_t total = 0;
        read_folder(root_fd, nullptr, buffer, total);

        std::vector<std::jthread> helpers;
        if (m_threads > 1 && has_pending()) {
            for (unsigned i = 1; i < m_threads; ++i) {
                try {
                    helpers.emplace_back([this] { m_total.fetch_add(work(), std::memory_order_relaxed); });
                } catch (const std::system_error&) {
                    break;
                }
            }
        }
        total += work();
        helpers.clear();
        return total + m_total.load(std::memory_order_relaxed);
    }

private:
    struct Pending {
        std::shared_ptr<UniqueFd> parent;
        std::string name;
    };

    bool has_pending()
    {
        std::lock_guard lock(m_mutex);
        return !m_pending.empty();
    }

    // Takes folders from the shared stack until the tree is done or the budget is spent.
    uint64_t work()
    {
        std::vector<std::byte> buffer(kDirentBufferSize);
        uint64_t total = 0;
        for (;;) {
            Pending next;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return !m_pending.empty() || m_busy == 0 || stopped(); });
                if (m_pending.empty() || stopped()) {
                    m_cv.notify_all();
                    return total;
                }
                next = std::move(m_pending.back());
                m_pending.pop_back();
                ++m_busy;
            }
            auto fd = sys::open_at(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            next.parent.reset();
            // A subfolder that cannot be opened is passed over.
            if (fd) {
                auto shared = std::make_shared<UniqueFd>(std::move(*fd));
                read_folder(shared->get(), shared, buffer, total);
            }
            {
                std::lock_guard lock(m_mutex);
                --m_busy;
                if (m_busy == 0 || !m_pending.empty())
                    m_cv.notify_all();
            }
        }
    }

    // Counts the items of one folder and queues its subfolders. `self` is the shared
    // handle on `fd`, when there is one, for the subfolders to be opened through.
    void read_folder(int fd, std::shared_ptr<UniqueFd> self, std::vector<std::byte>& buffer, uint64_t& total)
    {
        std::vector<std::string> subfolders;
        for (;;) {
            if (stopped())
                return;
            auto n = sys::getdents64(fd, buffer);
            if (!n || *n == 0)
                break;
            for (size_t at = 0; at < *n;) {
                auto const* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (entry->d_type == DT_DIR) {
                    subfolders.emplace_back(name);
                    continue;
                }
                auto stx = sys::statx_at(fd, name, kEntryStatFlags, kEntryStatMask);
                if (!stx)
                    continue;
                if (stx->stx_mode & kDirectoryBit) {
                    if (S_ISDIR(stx->stx_mode))
                        subfolders.emplace_back(name);
                    continue;
                }
                total += folder_entry_size(static_cast<int64_t>(stx->stx_size), static_cast<int64_t>(stx->stx_blocks),
                    file_flags_word(*stx), m_disk_mode);
                if (std::chrono::steady_clock::now() > m_deadline) {
                    m_stop.store(true, std::memory_order_relaxed);
                    std::lock_guard lock(m_mutex);
                    m_cv.notify_all();
                    return;
                }
            }
        }
        if (subfolders.empty())
            return;
        if (!self)
            self = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        std::lock_guard lock(m_mutex);
        for (auto& name : subfolders)
            m_pending.push_back(Pending { self, std::move(name) });
        m_cv.notify_all();
    }

    bool stopped() const { return m_stop.load(std::memory_order_relaxed); }

    bool m_disk_mode;
    std::chrono::steady_clock::time_point m_deadline;
    unsigned m_threads;
    std::atomic<bool> m_stop { false };
    std::atomic<uint64_t> m_total { 0 };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Pending> m_pending;
    unsigned m_busy { 0 };
};

}

uint64_t single_item_size(int64_t size, int64_t blocks)
{
    if (blocks != 0)
        return static_cast<uint64_t>(blocks) * 512;
    return static_cast<uint64_t>(size);
}

uint64_t folder_entry_size(int64_t size, int64_t blocks, uint32_t flags, bool disk_mode)
{
    if (!disk_mode)
        return static_cast<uint64_t>(size);
    if (flags != 0)
        return (static_cast<uint64_t>(size) + kFlaggedBlock - 1) / kFlaggedBlock * kFlaggedBlock;
    return static_cast<uint64_t>(blocks) * 512;
}

uint32_t file_flags_word(const struct statx& stx)
{
    return static_cast<uint32_t>(stx.stx_attributes & stx.stx_attributes_mask & kFlagAttributes);
}

uint64_t folder_size_at(int dirfd, bool disk_mode, const FolderWalkLimits& limits)
{
    // A descriptor of its own, so the walk reads the folder from its start and leaves the
    // caller's position alone.
    auto fd = sys::open_at(dirfd, ".", O_RDONLY | O_DIRECTORY);
    if (!fd)
        return 0;
    FolderWalk walk(disk_mode, limits);
    return walk.run(fd->get());
}

uint64_t LEXPCFunction::fastFolderSizeAtFSRef(const std::string& path, bool diskMode)
{
    // The folder was named by the request; should its last component have turned into a
    // link since it was looked at, nothing is measured.
    auto fd = sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd)
        return 0;
    return folder_size_at(fd->get(), diskMode);
}

ReplyRecord measure_path_size(std::string_view text)
{
    // A path that is not valid UTF-8 names nothing.
    auto path = decode_utf8(text);
    if (!path || !sys::fstat_at(AT_FDCWD, path->c_str(), 0))
        return LEXPCFunction::cmdSimpleReply(-1, MCCMD_PATH_SIZE);

    uint64_t byte_count = 0;
    if (auto st = sys::fstat_at(AT_FDCWD, path->c_str(), AT_SYMLINK_NOFOLLOW)) {
        if (st->st_mode & kDirectoryBit)
            byte_count = LEXPCFunction::fastFolderSizeAtFSRef(*path, true);
        else
            byte_count = single_item_size(st->st_size, st->st_blocks);
    }

    auto reply = allocate_reply(kSizeReplySize, MCCMD_PATH_SIZE);
    if (!reply)
        return reply;
    reply->result = 1;
    store_le<uint64_t>(reply_data(reply.get()) + sizeof(mc_pipe_result), byte_count);
    return reply;
}

}
