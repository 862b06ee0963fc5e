#include "platform/unique_fd.h"

#include "platform/error.h"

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
        text += ": ";
        text += std::strerror(code);
    }
    return text;
}

}
