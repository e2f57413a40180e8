// SPDX-License-Identifier: GPL-3.0-or-later
// Subtitles (WebVTT, SRT) and word timings (JSON lines) of the speech, written chunk by
// chunk as the synthesis gives them, from the words and marks each chunk carries.
#ifndef BRIMLARK_CLI_SUBTITLES_H
#define BRIMLARK_CLI_SUBTITLES_H

#include "brimlark.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum class timing_format {
    webvtt,    // one cue per word or sentence
    srt,       // the same, numbered, with a comma before the milliseconds
    json_lines // one object per word ("word", "text_offset", "text_length", "start",
               // "end", seconds) and per SSML mark ("mark", "start")
};

enum class cue_unit { word, sentence };

// By the file name's extension, case-insensitive: .vtt, .srt; nullopt for any other.
std::optional<timing_format> subtitle_format_from_path(std::string_view path);

// "01:02:03.456" (WebVTT) or "01:02:03,456" (SRT) for a time in milliseconds.
std::string cue_time(uint64_t milliseconds, timing_format format);

// What a cue shows of the caller's substring `source`: the markup of an SSML text left out
// and its entities read, white space (line breaks too) made single spaces, and escaped as
// WebVTT needs. Empty when nothing is left to show.
std::string cue_text(std::string_view source, bool ssml, timing_format format);

// Writes one file of timings as the chunks come. A regular file is written beside its
// target and renamed over it by finish(), so that a failure or a stop leaves the previous
// file (or none); a pipe or a device is written straight.
class timing_writer {
  public:
    virtual ~timing_writer() = default;

    // Writes the cues or lines of one chunk; false on failure (error() says why).
    virtual bool add(const brimlark_chunk &chunk) = 0;

    // Completes the file; false on failure.
    virtual bool finish() = 0;

    // Drops the unfinished file (the destructor does the same).
    virtual void discard() = 0;

    virtual const std::string &error() const = 0;
};

// What was spoken: the document the library read (its chunks' offsets are in it), the bytes
// the command put before the caller's text in it (an SSML fragment spoken inside <speak>,
// left out of the offsets written), and whether it is SSML.
struct spoken_text {
    std::string_view document; // must outlive the writer
    size_t prefix = 0;
    bool ssml = false;
};

// A writer of `path` for the speech of `text`. Null, with *error set, when the file cannot
// be created. Unless sweep is false (a caller that swept the directory once), the
// temporaries that killed writers to the same name left are removed first.
std::unique_ptr<timing_writer> timing_writer_to_file(const std::string &path,
                                                     timing_format format, cue_unit unit,
                                                     spoken_text text, std::string *error,
                                                     bool sweep = true);

#endif
