// SPDX-License-Identifier: GPL-3.0-or-later
// Audio output of the command and the service: containers and codecs through libsndfile,
// sample-rate conversion through libsoxr, written as the chunks come to a byte sink (an
// HTTP response, a pipe) or to a file.
#ifndef BRIMLARK_CLI_AUDIO_OUT_H
#define BRIMLARK_CLI_AUDIO_OUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum class audio_format {
    wav,      // RIFF WAVE, 16-bit mono
    raw,      // headerless 16-bit little-endian mono PCM
    flac,     // FLAC in its native container
    ogg_opus, // Opus in Ogg
    mp3       // MPEG-1/2 layer III
};

// "wav", "pcm" or "raw", "flac", "opus" or "ogg", "mp3"; nullopt for any other name.
std::optional<audio_format> audio_format_from_name(std::string_view name);

// By the file name's extension (.wav .pcm .raw .flac .ogg .opus .mp3), case-insensitive.
std::optional<audio_format> audio_format_from_path(std::string_view path);

// The canonical name ("wav", "pcm", "flac", "opus", "mp3") and the MIME type of an HTTP
// answer ("audio/wav", "audio/pcm", "audio/flac", "audio/ogg", "audio/mpeg").
const char *audio_format_name(audio_format format);
const char *audio_format_mime(audio_format format);

// Takes encoded bytes as they are made; false stops the encoder (a client that left).
using byte_sink = std::function<bool(const void *data, size_t size)>;

// Encodes 16-bit mono samples, chunk after chunk, into one stream of the format. A stream
// can be read before it ends: a streamed WAV carries the largest sizes in its header.
class audio_encoder {
  public:
    virtual ~audio_encoder() = default;

    // Encodes count samples at the input rate; false on failure (error() says why).
    virtual bool write(const int16_t *samples, size_t count) = 0;

    // Flushes the resampler and the codec and ends the stream; false on failure.
    virtual bool finish() = 0;

    // Ends a stream that will not be finished (its reader left, it was cancelled or cut):
    // what the codec still holds is dropped, nothing more reaches the sink or the file, and
    // a file's temporary is removed. The destructor discards an unfinished stream, so that
    // it never writes into a sink whose owner may be half torn down.
    virtual void discard() = 0;

    // Why the last call failed, for a message.
    virtual const std::string &error() const = 0;

    // The last call failed because the reader of a pipe closed it (head, a player that
    // quit): not an error to report, the end a filter takes quietly.
    virtual bool reader_left() const = 0;

    // Seconds of audio written so far, at the output rate.
    virtual double seconds() const = 0;
};

// An encoder into a sink. input_rate: the voice's rate; output_rate 0 keeps it. Null, with
// *error set, when the format or the rates cannot be served.
std::unique_ptr<audio_encoder> audio_encoder_to_sink(audio_format format, int input_rate,
                                                     int output_rate, byte_sink sink,
                                                     std::string *error);

// An encoder into a file. A regular file (or a new one) is written beside its target and
// renamed over it by finish(), with the header's sizes exact; a pipe, a terminal or
// another device ("-" is standard output) is streamed. Null, with *error set (the reason
// included, strerror for system calls), when it cannot be opened. The temporaries that
// killed writers to the same name left are removed first, unless sweep is false (a caller
// that swept the whole directory once).
std::unique_ptr<audio_encoder> audio_encoder_to_file(const std::string &path,
                                                     audio_format format, int input_rate,
                                                     int output_rate, std::string *error,
                                                     bool sweep = true);

#endif
