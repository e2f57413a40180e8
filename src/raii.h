// SPDX-License-Identifier: GPL-3.0-or-later
// Holders that release a C resource on every way out of a scope.
#ifndef BRIMLARK_RAII_H
#define BRIMLARK_RAII_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Memory from malloc, realloc or calloc.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

// A file descriptor, closed when the holder goes.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// White space as isspace() has it in the C locale, whatever locale the host has set.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

#endif
