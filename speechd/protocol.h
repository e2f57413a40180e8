// SPDX-License-Identifier: GPL-3.0-or-later
// The module's side of the daemon's pipe protocol: LF-terminated command lines on standard
// input, replies and events on standard output, audio as escaped "705" blocks.
#ifndef BRIMLARK_SPEECHD_PROTOCOL_H
#define BRIMLARK_SPEECHD_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The longest line taken from the daemon; a longer one is read to its end and refused.
constexpr size_t kMaxLineBytes = 1 << 20;
// The most a message (the data of SPEAK and its like) may hold.
constexpr size_t kMaxMessageBytes = 16 << 20;
// Samples per 705 block: 10,000 bytes, as the daemon's own modules send, so that a STOP is
// seen between two blocks.
constexpr size_t kSamplesPerAudioBlock = 5000;

// Reads lines from a file descriptor without its newline (a trailing CR is kept).
class line_reader {
  public:
    explicit line_reader(int fd) : fd_(fd) {}
    // False at the end of input. *too_long is set when the line exceeded kMaxLineBytes
    // (the line is then consumed and *line holds its first kMaxLineBytes bytes).
    bool next(std::string *line, bool *too_long);

  private:
    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0;
};

// Standard output, shared by the command thread (replies) and the speech thread (events,
// audio): one lock, so that a reply or an audio block is never cut by another writer.
class output_channel {
  public:
    explicit output_channel(int fd) : fd_(fd) {}
    std::mutex &lock() { return mutex_; }
    // Writes the bytes whole; the caller holds lock(). False when the reader has gone.
    bool write_locked(const std::string &bytes);
    // Takes the lock and writes.
    bool write(const std::string &bytes);

  private:
    int fd_;
    std::mutex mutex_;
};

// A data line of a message as sent: the daemon doubles a leading '.', and a lone '.' ends
// the message. Returns true for the end line; otherwise appends the line to *message.
bool append_data_line(const std::string &line, std::string *message);

// One complete 705 audio reply (the header lines, the escaped samples, "705 AUDIO").
std::string audio_reply(const int16_t *samples, size_t count, int sample_rate);

// The escaping of the 705 body: newline and 0x7D become 0x7D followed by the byte with bit
// 5 flipped. Appends to *out.
void escape_audio_bytes(const uint8_t *bytes, size_t count, std::string *out);

#endif
