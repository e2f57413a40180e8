// SPDX-License-Identifier: GPL-3.0-or-later
#include "temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t kHostMax = 64;      // characters of the host name kept
constexpr size_t kRandomChars = 6;
constexpr char kSuffix[] = ".tmp";
// "." + "." + host + "-" + pid (10 digits at most) + "-" + random + ".tmp"
constexpr size_t kAroundName = 2 + kHostMax + 1 + 10 + 1 + kRandomChars + sizeof kSuffix - 1;
constexpr size_t kNameKept = TEMP_NAME_SIZE - 1 - kAroundName;

// This host's name with every character but letters, digits, '_' and '-' made '_', so
// that it cannot end the fields early; computed once (a name that changes later only
// leaves the temporaries of before to the host's old name).
const char *host_field() {
    static const struct host {
        char name[kHostMax + 1] = "localhost";
        host() {
            char buf[256] = {};
            if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
                return;
            size_t n = 0;
            for (; buf[n] != '\0' && n < kHostMax; ++n) {
                const unsigned char c = static_cast<unsigned char>(buf[n]);
                name[n] = (std::isalnum(c) && c < 0x80) || c == '_' || c == '-' ? static_cast<char>(c) : '_';
            }
            name[n] = '\0';
        }
    } h;
    return h.name;
}

// From the kernel's random pool where it can give them, else from the clock, the process
// and a counter.
void random_chars(char *out) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t x = 0;
    if (getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        x = static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 30 ^
            static_cast<uint64_t>(getpid()) << 40;
    }
    // splitmix64: every bit of the counter and the seed reaches every character.
    x += 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    for (size_t i = 0; i < kRandomChars; ++i) {
        out[i] = kChars[x % (sizeof kChars - 1)];
        x /= sizeof kChars - 1;
    }
}

// The owner of a temporary of `name` (of any target when name is null): true with *pid
// when entry is such a temporary made on this host.
bool owned_here(const char *entry, const char *name, long *pid) {
    const size_t len = std::strlen(entry);
    const size_t suffix = sizeof kSuffix - 1;
    if (entry[0] != '.' || len < 1 + suffix || std::strcmp(entry + len - suffix, kSuffix) != 0)
        return false;
    // From the end: the random characters, the pid, the host.
    const char *end = entry + len - suffix;
    const char *dash2 = end - kRandomChars - 1;
    if (dash2 <= entry || *dash2 != '-')
        return false;
    const char *dash1 = dash2 - 1;
    while (dash1 > entry && *dash1 >= '0' && *dash1 <= '9')
        --dash1;
    if (dash1 <= entry || *dash1 != '-' || dash2 - dash1 < 2 || dash2 - dash1 > 11)
        return false;
    const char *host = host_field();
    const size_t host_len = std::strlen(host);
    const char *host_at = dash1 - host_len;
    if (host_at <= entry + 1 || host_at[-1] != '.' || std::strncmp(host_at, host, host_len) != 0)
        return false;
    if (name != nullptr) {
        const size_t kept = std::min(std::strlen(name), kNameKept);
        if (static_cast<size_t>(host_at - 1 - (entry + 1)) != kept ||
            std::strncmp(entry + 1, name, kept) != 0)
            return false;
    }
    *pid = std::strtol(dash1 + 1, nullptr, 10);
    return *pid > 0;
}

} // namespace

bool temp_name(const char *name, char *out) {
    const size_t len = std::strlen(name);
    if (len == 0)
        return false;
    const size_t kept = std::min(len, kNameKept);
    out[0] = '.';
    std::memcpy(out + 1, name, kept);
    char *p = out + 1 + kept;
    const int n = std::snprintf(p, TEMP_NAME_SIZE - 1 - kept, ".%s-%ld-", host_field(),
                                static_cast<long>(getpid()));
    if (n < 0)
        return false;
    p += n;
    random_chars(p);
    std::memcpy(p + kRandomChars, kSuffix, sizeof kSuffix);
    return true;
}

int temp_sweep(int dir_fd, const char *name) {
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 0;
    }
    const uid_t me = geteuid();
    int removed = 0;
    while (const dirent *e = readdir(dir)) {
        long pid = 0;
        if (!owned_here(e->d_name, name, &pid) || pid == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // it runs (or runs as another user)
        struct stat st {};
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me)
            continue;
        removed += unlinkat(dir_fd, e->d_name, 0) == 0;
    }
    closedir(dir);
    return removed;
}
