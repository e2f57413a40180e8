// SPDX-License-Identifier: GPL-3.0-or-later
// The cache of optimised models: ONNX Runtime's graph optimisations (and the constants they
// fold) cost a voice load more than the session itself, and their result depends only on
// the model's bytes, the runtime's version and the CPU's vector extensions. So the first
// load saves the optimised graph, in the runtime's own format, under a key of those three,
// in $XDG_CACHE_HOME/brimlark/models (or ~/.cache/...), and later loads take it instead:
// read whole into memory, checked, and handed to the runtime, which uses its weights where
// they lie instead of copying them (the voice keeps the bytes as long as its session).
//
// An entry is the saved graph with a trailer appended: the key's hash, the size of the
// bytes before it and their hash. An entry whose trailer does not match (truncated,
// corrupt, written for another key) is ignored and written again. Entries are written
// beside their name and renamed into place, so that processes filling the same entry at
// once each see none or a whole one; an entry in use is never changed in place.
#ifndef BRIMLARK_MODEL_CACHE_H
#define BRIMLARK_MODEL_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Whether loads use the cache: not when BRIMLARK_MODEL_CACHE is "0".
bool model_cache_enabled();

// The entry's path for the model file, creating the cache's directory; "" when the model
// cannot be read or there is no cache directory to use (no absolute XDG_CACHE_HOME or
// HOME, or it cannot be made).
std::string model_cache_path(const char *model_path, uint64_t *key_hash);

// A whole entry, read: the runtime's bytes are bytes[0, size) (the trailer follows).
struct model_cache_entry {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};

// Reads the file at path into *entry when it is a whole entry for key_hash; false (entry
// untouched) otherwise.
bool model_cache_read(const std::string &path, uint64_t key_hash, model_cache_entry *entry);

// Whether the file at path is a whole entry for key_hash.
bool model_cache_valid(const std::string &path, uint64_t key_hash);

// Appends the trailer to the graph that ONNX Runtime saved at temporary (open for writing
// as fd) so that it becomes an entry; false on a failed read or write.
bool model_cache_seal(const char *temporary, int fd, uint64_t key_hash);

// The runtime version that keys the cache: ONNX Runtime's own, or (for tests) the one set
// here; null restores the runtime's.
void model_cache_set_runtime_version(const char *version);

#endif
