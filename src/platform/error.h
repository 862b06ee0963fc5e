#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace quillmoor {

// What went wrong inside the daemon: an errno value and the operation that failed.
// Only a handler turns an Error into the result code that its command answers.
struct Error {
    int code { 0 };
    const char* what { "" };

    static Error from_errno(const char* what) { return Error { errno, what }; }
    std::string message() const;
};

template<typename T>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> fail(int code, const char* what) { return std::unexpected(Error { code, what }); }
inline std::unexpected<Error> fail_errno(const char* what) { return std::unexpected(Error::from_errno(what)); }

}
