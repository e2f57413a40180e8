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

#endif
