// SPDX-License-Identifier: GPL-3.0-or-later
#include "model_cache.h"

#include <onnxruntime_c_api.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kMagic[8] = {'B', 'R', 'M', 'L', 'O', 'P', 'T', '1'};
constexpr size_t kTrailerSize = 32; // magic, key hash, graph size, graph hash
constexpr size_t kMaxEntry = size_t{1} << 31;
constexpr char kSubdir[] = "/brimlark/models";

const char *g_runtime_version = nullptr;

void put_u64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_u64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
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
bool make_dirs(std::string path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

uint64_t model_cache_hash(const void *data, size_t size, uint64_t seed) {
    // FNV-1a over 8-byte words, then a final avalanche; fast enough for a model per load.
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = 0xcbf29ce484222325ull ^ seed ^ (size * 0x9e3779b97f4a7c15ull);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

void model_cache_set_runtime_version(const char *version) { g_runtime_version = version; }

model_cache_file::model_cache_file(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kMaxEntry) {
        void *p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            data = static_cast<const char *>(p);
            size = static_cast<size_t>(st.st_size);
        }
    }
    ::close(fd);
}

model_cache_file::~model_cache_file() {
    if (data != nullptr)
        ::munmap(const_cast<char *>(data), size);
}

bool model_cache_enabled() {
    const char *v = std::getenv("BRIMLARK_MODEL_CACHE");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

std::string model_cache_path(const model_cache_file &model, uint64_t *key_hash) {
    std::string dir;
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
        dir = xdg;
    else if (home != nullptr && home[0] == '/')
        dir = std::string(home) + "/.cache";
    else
        return {};
    dir += kSubdir;
    if (!make_dirs(dir))
        return {};
    const char *version =
        g_runtime_version != nullptr ? g_runtime_version : OrtGetApiBase()->GetVersionString();
    char key[256];
    std::snprintf(key, sizeof key, "model=%016llx/%zu runtime=%s cpu=%s level=all",
                  static_cast<unsigned long long>(model_cache_hash(model.data, model.size)),
                  model.size, version, cpu_features());
    *key_hash = model_cache_hash(key, std::strlen(key));
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.onnx", static_cast<unsigned long long>(*key_hash));
    return dir + name;
}

size_t model_cache_graph_size(const model_cache_file &entry, uint64_t key_hash) {
    if (entry.data == nullptr || entry.size <= kTrailerSize)
        return 0;
    const size_t size = entry.size - kTrailerSize;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(entry.data) + size;
    if (std::memcmp(t, kMagic, sizeof kMagic) != 0 || get_u64(t + 8) != key_hash ||
        get_u64(t + 16) != size || get_u64(t + 24) != model_cache_hash(entry.data, size))
        return 0;
    return size;
}

bool model_cache_seal(const char *temporary, int fd, uint64_t key_hash) {
    const model_cache_file graph(temporary);
    if (graph.data == nullptr)
        return false;
    unsigned char trailer[kTrailerSize];
    std::memcpy(trailer, kMagic, sizeof kMagic);
    put_u64(trailer + 8, key_hash);
    put_u64(trailer + 16, graph.size);
    put_u64(trailer + 24, model_cache_hash(graph.data, graph.size));
    return ::pwrite(fd, trailer, sizeof trailer, static_cast<off_t>(graph.size)) ==
           static_cast<ssize_t>(sizeof trailer);
}
