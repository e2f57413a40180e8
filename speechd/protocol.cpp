// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool line_reader::next(std::string *line, bool *too_long) {
    line->clear();
    *too_long = false;
    for (;;) {
        const size_t available = buffer_.size() - start_;
        const char *begin = available > 0 ? buffer_.data() + start_ : "";
        if (const void *nl = available > 0 ? std::memchr(begin, '\n', available) : nullptr) {
            const size_t length = static_cast<const char *>(nl) - begin;
            const size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line->size());
            if (length > room)
                *too_long = true;
            line->append(begin, std::min(length, room));
            start_ += length + 1;
            return true;
        }
        // No newline yet: keep what fits, then read more.
        const size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line->size());
        if (available > room)
            *too_long = true;
        line->append(begin, std::min(available, room));
        buffer_.clear();
        start_ = 0;
        char chunk[65536];
        ssize_t n;
        do {
            n = ::read(fd_, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false; // a last line without its newline is not a command
        buffer_.assign(chunk, chunk + n);
    }
}

bool output_channel::write_locked(const std::string &bytes) {
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool output_channel::write(const std::string &bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    return write_locked(bytes);
}

bool append_data_line(const std::string &line, std::string *message) {
    if (line == ".")
        return true;
    if (!message->empty())
        message->push_back('\n');
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
        message->append(line, 1, std::string::npos);
    else
        message->append(line);
    return false;
}

void escape_audio_bytes(const uint8_t *bytes, size_t count, std::string *out) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b == '\n' || b == 0x7D) {
            out->push_back(static_cast<char>(0x7D));
            out->push_back(static_cast<char>(b ^ 0x20));
        } else {
            out->push_back(static_cast<char>(b));
        }
    }
}

std::string audio_reply(const int16_t *samples, size_t count, int sample_rate) {
    std::string out;
    out.reserve(count * 2 + count / 64 + 128);
    out += "705-bits=16\n705-num_channels=1\n705-sample_rate=";
    out += std::to_string(sample_rate);
    out += "\n705-num_samples=";
    out += std::to_string(count);
    out += "\n705-big_endian=0\n705-AUDIO";
    out.push_back('\0');
    // Little-endian bytes whatever the host.
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = static_cast<uint16_t>(samples[i]);
        const uint8_t pair[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
        escape_audio_bytes(pair, 2, &out);
    }
    out += "\n705 AUDIO\n";
    return out;
}
