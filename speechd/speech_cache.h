// SPDX-License-Identifier: GPL-3.0-or-later
// The speech of recent short messages (characters, keys, words), kept so that a key
// pressed again is answered without an inference: a screen reader repeats these all day.
#ifndef BRIMLARK_SPEECHD_SPEECH_CACHE_H
#define BRIMLARK_SPEECHD_SPEECH_CACHE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// A piece of speech on its way to the daemon: samples and the marks within them.
struct speech_piece {
    std::vector<int16_t> samples;
    int rate = 0;
    std::vector<std::pair<size_t, std::string>> marks; // sample offset, name
};

using speech_pieces = std::vector<speech_piece>;

// The longest message text whose speech is kept, and the most samples of one message.
constexpr size_t kCachedTextBytes = 256;
constexpr size_t kCachedSamples = 3 * 24000;

// Least recently used first out; any thread.
class speech_cache {
  public:
    // Keeps at most entries messages (0: none).
    void set_capacity(size_t entries);

    // The speech kept for key, or null.
    std::shared_ptr<const speech_pieces> find(const std::string &key);
    void insert(const std::string &key, speech_pieces pieces);

  private:
    using entry = std::pair<std::string, std::shared_ptr<const speech_pieces>>;
    std::mutex mutex_;
    size_t capacity_ = 0;
    std::list<entry> order_; // most recent first
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

#endif
