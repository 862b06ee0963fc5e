#include "platform/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace quillmoor {
namespace {

// A pipe whose writer sends `text` in pieces of `piece` bytes from another thread, then
// closes, so that the reader sees several reads before the end.
class PiecePipe {
public:
    PiecePipe(std::string text, size_t piece)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = UniqueFd(fds[0]);
        writer_ = std::thread([text = std::move(text), piece, fd = fds[1]] {
            // A reader that stops early closes its end: the write then fails with EPIPE
            // instead of killing the test with SIGPIPE.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            for (size_t at = 0; at < text.size(); at += piece) {
                auto part = std::as_bytes(std::span(text).subspan(at, std::min(piece, text.size() - at)));
                if (!sys::write_all(fd, part))
                    break;
                std::this_thread::yield();
            }
            ::close(fd);
        });
    }
    ~PiecePipe()
    {
        read_end_.reset();
        writer_.join();
    }
    int fd() const { return read_end_.get(); }

private:
    UniqueFd read_end_;
    std::thread writer_;
};

TEST(ReadChunks, HandsOnEveryByteInOrderUntilTheEnd)
{
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += static_cast<char>('a' + i % 26);
    PiecePipe pipe(text, 4096);
    std::string got;
    auto r = sys::read_chunks(pipe.fd(), [&](std::span<const std::byte> piece) -> ErrorOr<void> {
        got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(got, text);
}

TEST(ReadChunks, StopsAtTheFirstRefusalAndPassesItOn)
{
    PiecePipe pipe(std::string(1 << 20, 'x'), 1 << 16);
    int pieces = 0;
    auto r = sys::read_chunks(pipe.fd(), [&](std::span<const std::byte>) -> ErrorOr<void> {
        ++pieces;
        return fail(EFBIG, "enough");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_EQ(pieces, 1);
}

TEST(ReadChunks, ANonReadableDescriptorIsAnError)
{
    auto r = sys::read_chunks(-1, [](std::span<const std::byte>) -> ErrorOr<void> { return {}; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EBADF);
}

}
}
