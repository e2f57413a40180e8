// Phonemizer: eSpeak NG lifecycle and text to IPA code points.
#ifndef BRIMLARK_PHONEMIZE_H
#define BRIMLARK_PHONEMIZE_H

#include "brimlark.h"

// Bytes of a text that one conversion reads; the working copy holds them and a NUL.
constexpr int PHONEMIZE_TEXT_MAX = 8191;

// Module-private; declared here so that tests reach them.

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
