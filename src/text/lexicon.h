// SPDX-License-Identifier: GPL-3.0-or-later
// The pronunciation lexicon: words a user or a voice says their own way, as IPA or as a
// respelling that eSpeak NG reads instead. A plain text file, one entry a line:
//
//     # a comment; blank lines are ignored
//     Brimlark   /bɹˈɪmlɑːɹk/        IPA between slashes, fed to the voice as it stands
//     nginx      engine x            anything else: the words read in its place
//
// A word is matched whole and without regard to ASCII case; a later entry replaces an
// earlier one of the same word.
#ifndef BRIMLARK_TEXT_LEXICON_H
#define BRIMLARK_TEXT_LEXICON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Longest line and word a lexicon file may hold.
constexpr size_t TEXT_LEXICON_LINE_MAX = 4096;
constexpr size_t TEXT_LEXICON_WORD_MAX = 100;

struct text_lexicon_entry {
    std::string word;                // as written in the file
    bool ipa = false;                // phonemes (true) or a respelling
    std::vector<int32_t> phonemes;   // the IPA's code points
    std::string respelling;
    std::string where;               // "FILE:LINE", for inspection
};

struct text_lexicon {
    std::unordered_map<std::string, text_lexicon_entry> entries; // by case-folded word

    // The entry for the word (length bytes), or null.
    const text_lexicon_entry *find(const char *word, size_t length) const;
    bool empty() const { return entries.empty(); }
};

// Reads entries from a file's contents; name is used in messages. 0, or -1 after a logged
// message that names the line and what is wrong with it (the lexicon is then unchanged).
int text_lexicon_parse(const char *data, size_t length, const char *name, text_lexicon *lexicon);

// Reads a file. A file that does not exist is no error when missing_ok; 0 or -1 (logged).
int text_lexicon_load(const char *path, bool missing_ok, text_lexicon *lexicon);

// The user's lexicon: $XDG_CONFIG_HOME/brimlark/lexicon, else ~/.config/brimlark/lexicon;
// "" when neither variable is set.
std::string text_lexicon_user_path();

#endif
