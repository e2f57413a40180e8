// SPDX-License-Identifier: GPL-3.0-or-later
#include "model_cache.h"

#include <onnxruntime_c_api.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSubdir[] = "/brimlark/models";
constexpr size_t kPiece = 64 * 1024; // bytes hashed at a time
// An entry is read whole: a file under an entry's name larger than any model's graph (the
// runtime's own limit is 2 GB) is not one.
constexpr long long kMaxEntry = 1LL << 31;

// The trailer after the runtime's bytes: a fixed head, then 48 hex digits: key hash, the
// size of the bytes before it, their hash. (The head is that of a protobuf field, from when
// entries were ONNX files the runtime read itself; it is only a marker now.)
constexpr unsigned char kPropertyHead[] = {0x72, 66, 0x0a, 14, 'b', 'r', 'i', 'm', 'l', 'a', 'r',
                                           'k', '.', 'c', 'a', 'c', 'h', 'e', 0x12, 48};
constexpr size_t kValueSize = 48;
constexpr size_t kPropertySize = sizeof kPropertyHead + kValueSize;

const char *g_runtime_version = nullptr;

// Eight lanes over 64-byte stripes: each word is added to one lane as it is and, keyed,
// as the product of its two halves to its neighbour, the lanes stirred every 16 stripes,
// then folded with a final avalanche. No lane waits on a multiply, so a model hashes at
// the speed memory gives it. Not cryptographic: the key only tells models apart, the
// check only catches damage (a changed word always changes its lane's sum).
class hasher {
  public:
    explicit hasher(uint64_t size) {
        for (int k = 0; k < kLanes; ++k)
            acc_[k] = kKeys[k] ^ (size * 0x9e3779b97f4a7c15ull);
    }
    // Every piece but the last must be a multiple of kStripe bytes long.
    void add(const unsigned char *p, size_t size) {
        size_t i = 0;
        for (; i + kStripe <= size; i += kStripe) {
            for (int k = 0; k < kLanes; ++k) {
                uint64_t w;
                std::memcpy(&w, p + i + 8 * static_cast<size_t>(k), 8);
                const uint64_t keyed = w ^ kKeys[k];
                acc_[k ^ 1] += w;
                acc_[k] += (keyed & 0xffffffffull) * (keyed >> 32);
            }
            if (++stripes_ % kStirEvery == 0)
                for (uint64_t &a : acc_)
                    a = (a ^ (a >> 47)) * 0x9fb21c651e98df25ull;
        }
        for (; i < size; ++i)
            tail_ = (tail_ ^ p[i]) * 0x100000001b3ull;
    }
    uint64_t done() const {
        uint64_t h = tail_;
        for (int k = 0; k < kLanes; ++k) {
            h = (h ^ acc_[k]) * 0x9e3779b97f4a7c15ull;
            h ^= h >> 31;
        }
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ull;
        return h ^ (h >> 33);
    }

    static constexpr size_t kStripe = 64;

  private:
    static constexpr int kLanes = 8;
    static constexpr uint64_t kStirEvery = 16;
    static constexpr uint64_t kKeys[kLanes] = {
        0xcbf29ce484222325ull, 0x9ae16a3b2f90404full, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
        0xd6e8feb86659fd93ull, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull};
    uint64_t acc_[kLanes];
    uint64_t stripes_ = 0;
    uint64_t tail_ = 0x84222325cbf29ce4ull;
};

static_assert(kPiece % hasher::kStripe == 0, "every piece but the last is whole stripes");

uint64_t hash_string(const char *s) {
    hasher h(std::strlen(s));
    h.add(reinterpret_cast<const unsigned char *>(s), std::strlen(s));
    return h.done();
}

// A regular file's size; -1 when it is none.
long long file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

bool read_at(int fd, unsigned char *buf, size_t size, long long at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The hash of the first size bytes of fd, read in pieces; false on a failed read.
bool hash_prefix(int fd, long long size, uint64_t *out) {
    static thread_local unsigned char piece[kPiece];
    hasher h(static_cast<uint64_t>(size));
    for (long long at = 0; at < size;) {
        const size_t n = static_cast<size_t>(size - at < static_cast<long long>(kPiece) ? size - at : kPiece);
        if (!read_at(fd, piece, n, at))
            return false;
        h.add(piece, n);
        at += static_cast<long long>(n);
    }
    *out = h.done();
    return true;
}

void property_value(char out[kValueSize + 1], uint64_t key, uint64_t size, uint64_t hash) {
    std::snprintf(out, kValueSize + 1, "%016llx%016llx%016llx", static_cast<unsigned long long>(key),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(hash));
}

// The CPU's vector extensions: ONNX Runtime's layout optimisations block tensors for them,
// so a graph optimised on one machine may be wrong for another that shares the home.
const char *cpu_features() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f"))
        return "avx512f";
    if (__builtin_cpu_supports("avx2"))
        return "avx2";
    if (__builtin_cpu_supports("avx"))
        return "avx";
    return "sse";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "generic";
#endif
}

// mkdir -p for the cache's directory; false when it cannot be made.
bool make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A descriptor closed on every way out.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool model_cache_enabled() {
    const char *v = std::getenv("BRIMLARK_MODEL_CACHE");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

void model_cache_set_runtime_version(const char *version) { g_runtime_version = version; }

std::string model_cache_path(const char *model_path, uint64_t *key_hash) {
    std::string dir;
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
        dir = xdg;
    else if (home != nullptr && home[0] == '/')
        dir = std::string(home) + "/.cache";
    else
        return {};
    const fd_closer model{::open(model_path, O_RDONLY | O_CLOEXEC)};
    const long long size = model.fd >= 0 ? file_size(model.fd) : -1;
    uint64_t model_hash = 0;
    if (size <= 0 || !hash_prefix(model.fd, size, &model_hash))
        return {};
    dir += kSubdir;
    if (!make_dirs(dir))
        return {};
    const char *version =
        g_runtime_version != nullptr ? g_runtime_version : OrtGetApiBase()->GetVersionString();
    char key[256];
    std::snprintf(key, sizeof key, "model=%016llx/%lld runtime=%s cpu=%s level=all format=ort",
                  static_cast<unsigned long long>(model_hash), size, version, cpu_features());
    *key_hash = hash_string(key);
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.ort", static_cast<unsigned long long>(*key_hash));
    return dir + name;
}

bool model_cache_read(const std::string &path, uint64_t key_hash, model_cache_entry *entry) {
    const fd_closer file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const long long size = file.fd >= 0 ? file_size(file.fd) : -1;
    if (size <= static_cast<long long>(kPropertySize) || size > kMaxEntry)
        return false;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
    if (!bytes || !read_at(file.fd, bytes.get(), static_cast<size_t>(size), 0))
        return false;
    const size_t graph_size = static_cast<size_t>(size) - kPropertySize;
    const unsigned char *property = bytes.get() + graph_size;
    if (std::memcmp(property, kPropertyHead, sizeof kPropertyHead) != 0)
        return false;
    hasher h(graph_size);
    h.add(bytes.get(), graph_size);
    char expected[kValueSize + 1];
    property_value(expected, key_hash, graph_size, h.done());
    if (std::memcmp(property + sizeof kPropertyHead, expected, kValueSize) != 0)
        return false;
    entry->bytes = std::move(bytes);
    entry->size = graph_size;
    return true;
}

bool model_cache_valid(const std::string &path, uint64_t key_hash) {
    model_cache_entry entry;
    return model_cache_read(path, key_hash, &entry);
}

bool model_cache_seal(const char *temporary, int fd, uint64_t key_hash) {
    const fd_closer graph{::open(temporary, O_RDONLY | O_CLOEXEC)};
    const long long size = graph.fd >= 0 ? file_size(graph.fd) : -1;
    uint64_t hash = 0;
    if (size <= 0 || !hash_prefix(graph.fd, size, &hash))
        return false;
    unsigned char property[kPropertySize];
    std::memcpy(property, kPropertyHead, sizeof kPropertyHead);
    char value[kValueSize + 1];
    property_value(value, key_hash, static_cast<uint64_t>(size), hash);
    std::memcpy(property + sizeof kPropertyHead, value, kValueSize);
    return ::pwrite(fd, property, sizeof property, static_cast<off_t>(size)) ==
           static_cast<ssize_t>(sizeof property);
}
