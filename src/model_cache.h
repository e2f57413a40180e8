// SPDX-License-Identifier: GPL-3.0-or-later
// The cache of optimised models: ONNX Runtime's graph optimisations cost a voice load more
// than the session itself (16.6 of 23 ms for the demo voice), and their result depends
// only on the model's bytes, the runtime's version and the CPU's vector extensions. So the
// first load saves the optimised graph under a key of those three, in
// $XDG_CACHE_HOME/brimlark/models (or ~/.cache/...), and later loads take it instead.
//
// An entry is the saved graph followed by a trailer: a magic, the key's hash, the graph's
// size and its hash. An entry whose trailer does not match (truncated, corrupt, written for
// another key) is ignored and written again. Entries are written beside their name and
// renamed into place, so that processes filling the same entry at once each see either
// none or a whole one.
#ifndef BRIMLARK_MODEL_CACHE_H
#define BRIMLARK_MODEL_CACHE_H

#include <cstddef>
#include <cstdint>
#include <string>

// The 64-bit hash the cache keys and checks with (not cryptographic).
uint64_t model_cache_hash(const void *data, size_t size, uint64_t seed = 0);

// A file's bytes, mapped read-only; empty (data null) when it cannot be.
struct model_cache_file {
    explicit model_cache_file(const char *path);
    ~model_cache_file();
    model_cache_file(const model_cache_file &) = delete;
    model_cache_file &operator=(const model_cache_file &) = delete;
    const char *data = nullptr;
    size_t size = 0;
};

// Whether loads use the cache: not when BRIMLARK_MODEL_CACHE is "0".
bool model_cache_enabled();

// The entry's path for the model's bytes, creating the cache's directory; "" when there is
// no cache directory to use (no XDG_CACHE_HOME or HOME, or it cannot be made).
std::string model_cache_path(const model_cache_file &model, uint64_t *key_hash);

// The optimised graph's size in a valid entry for key_hash (its bytes start at
// entry.data); 0 when the entry is missing, truncated, corrupt or another key's.
size_t model_cache_graph_size(const model_cache_file &entry, uint64_t key_hash);

// Appends the trailer to the graph that ONNX Runtime saved at temporary (open for writing
// as fd) so that it becomes an entry; false on a failed read or write.
bool model_cache_seal(const char *temporary, int fd, uint64_t key_hash);

// The runtime version that keys the cache: ONNX Runtime's own, or (for tests) the one set
// here; null restores the runtime's.
void model_cache_set_runtime_version(const char *version);

#endif
