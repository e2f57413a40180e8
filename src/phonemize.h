// SPDX-License-Identifier: GPL-3.0-or-later
// Phonemizer: eSpeak NG lifecycle and text to IPA code points.
#ifndef BRIMLARK_PHONEMIZE_H
#define BRIMLARK_PHONEMIZE_H

#include "brimlark.h"

// Bytes of a text that one conversion reads.
constexpr int PHONEMIZE_TEXT_MAX = 8191;

// Longest run of bytes without white space handed to eSpeak NG as one word. eSpeak NG 1.52
// aborts the process (a buffer overflow in its suffix stripping) on a word of 68 or more
// "'s" or "ness" suffixes, 136 bytes and up: any client of the server could end the host.
constexpr size_t PHONEMIZE_WORD_MAX = 100;

// The working copy: the text, a space into every longer word, a closing space and a NUL.
constexpr size_t PHONEMIZE_TEXT_BUFFER_SIZE =
    PHONEMIZE_TEXT_MAX + PHONEMIZE_TEXT_MAX / PHONEMIZE_WORD_MAX + 2;

#include <cstddef>
#include <vector>

// --- Voices' use of eSpeak NG (internal) --------------------------------------------------

// Takes eSpeak NG for a voice: starts it from the data path (NULL: its default) unless it
// runs already from that same path; another path fails with a message while anything uses
// eSpeak NG. Each successful call is matched by one phonemize_release().
// any_path: take eSpeak NG as it runs, from whatever data path; start it from the given one
// only when it is not running.
int phonemize_acquire(const char *espeak_data_path, bool any_path = false);

// "1.52.0": the version of the eSpeak NG library in use.
const char *phonemize_espeak_version();

// Gives eSpeak NG back; the last user stops it (unless a host started it itself).
void phonemize_release();

// Selects an eSpeak NG voice ahead of its first text, for a caller with other work to do
// meanwhile: the lookup (a read of every voice file, the first time in a process) and the
// voice's dictionary take a few milliseconds. Quiet: a voice that cannot be selected fails
// later, where its text is converted. Needs eSpeak NG taken (phonemize_acquire).
void phonemize_preselect(const char *espeak_voice);

// One clause of a text, converted as if it stood alone.
struct phonemize_clause_span {
    size_t begin;      // the clause's bytes in the text, without surrounding white space
    size_t end;
    bool sentence_end; // eSpeak NG ends a sentence here, or the text ends
};

// Reads a text of any length clause by clause. Each call takes the process-wide eSpeak NG
// lock for one clause only, so that conversions of other threads take turns with it.
class phonemize_reader {
  public:
    // text: length bytes (NUL bytes end nothing here; they are read as spaces).
    phonemize_reader(const char *espeak_voice, const char *text, size_t length);

    // Appends the next clause's phonemes and describes it: 1. The text is done: 0. A
    // failure (logged): -1.
    int next(std::vector<int32_t> &phonemes, phonemize_clause_span &span);

  private:
    // Copies the text from pos_ into work_ as one conversion's input; map_ holds the text
    // offset of each byte of it. Returns whether the window reaches the end of the text.
    bool fill_window();

    const char *voice_;
    const char *text_;
    size_t length_;
    size_t pos_ = 0;
    std::vector<char> work_;
    std::vector<size_t> map_;
};

// Module-private; declared here so that tests reach them.

// Copies at most PHONEMIZE_TEXT_MAX bytes of text into work (PHONEMIZE_TEXT_BUFFER_SIZE
// bytes), with a space after every PHONEMIZE_WORD_MAX bytes of a longer word (at a character
// boundary) and, for a text that is not empty, a closing space: eSpeak NG holds back the
// character after a text's last clause end, or a one-letter last clause, and would begin the
// next conversion with it. Returns the length of the copy.
size_t phonemize_prepare_text(const char *text, char *work);

// Decodes one clause string from eSpeak NG and appends its phonemes to out[count..max-1]:
// a parenthesised stretch (a language switch) is dropped with its parentheses, as are
// U+200D and U+FEFF; code points beyond max are dropped. A form cut short by the string's
// NUL is dropped. Returns the new count.
int phonemize_clause(const char *clause, int32_t *out, int count, int max);

// Whether an eSpeak NG of this version (as espeak_Info reports it) must be stopped at most
// once per process: before 1.52 a second espeak_Terminate never returns. An unreadable
// version counts as old.
bool phonemize_stops_once(const char *version);

// Makes the lifecycle behave as if eSpeak NG reported `version` and had not been stopped
// yet in this process; null returns to the library's own version. For tests only.
void phonemize_assume_version(const char *version);

// Whether eSpeak NG (started) has a voice of that name ("fr", "en-gb").
bool phonemize_has_voice(const char *espeak_voice);

#endif
