#include "platform/unique_fd.h"

#include "platform/error.h"

#include <array>
#include <cstring>
#include <unistd.h>

namespace quillmoor {

void UniqueFd::reset(int fd)
{
    // close is never retried: after EINTR the descriptor is already gone on Linux.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::string Error::message() const
{
    std::string text = what;
    if (code != 0) {
        // strerror may share one buffer between threads; the GNU strerror_r returns a
        // text of its own or one in `buffer`.
        std::array<char, 256> buffer {};
        text += ": ";
        text += ::strerror_r(code, buffer.data(), buffer.size());
    }
    return text;
}

}
