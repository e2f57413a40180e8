// SPDX-License-Identifier: GPL-3.0-or-later
#include "sentences.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(std::string_view text, size_t at, std::string_view what) {
    return text.compare(at, what.size(), what) == 0;
}

// The length of the sentence end at text[at] that needs a following word: . ! ? …
size_t open_end(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '.' || c == '!' || c == '?')
        return 1;
    return starts_with(text, at, "\xE2\x80\xA6") ? 3 : 0; // …
}

// The length of a sentence end that is complete by itself: 。！？
size_t closed_end(std::string_view text, size_t at) {
    for (std::string_view mark : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"})
        if (starts_with(text, at, mark))
            return mark.size();
    return 0;
}

// Closing quotes and brackets after a sentence end: " ' ) ] » ” ’ 」 』
size_t closer(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '"' || c == '\'' || c == ')' || c == ']')
        return 1;
    for (std::string_view mark : {"\xC2\xBB", "\xE2\x80\x9D", "\xE2\x80\x99", "\xE3\x80\x8D",
                                  "\xE3\x80\x8F"})
        if (starts_with(text, at, mark))
            return mark.size();
    return 0;
}

} // namespace

size_t complete_sentences(std::string_view text) {
    size_t complete = 0;
    for (size_t i = 0; i < text.size();) {
        // A blank line ends what comes before it, punctuated or not (a heading, a list item).
        if (text[i] == '\n') {
            size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r'))
                ++j;
            if (j < text.size() && text[j] == '\n') {
                if (text.find_first_not_of(" \t\r\n") < i)
                    complete = i;
                i = j;
                continue;
            }
        }
        const size_t closed = closed_end(text, i);
        const size_t open = closed ? 0 : open_end(text, i);
        if (closed == 0 && open == 0) {
            ++i;
            continue;
        }
        size_t end = i + closed + open;
        while (end < text.size() && (open_end(text, end) || closed_end(text, end)))
            end += open_end(text, end) + closed_end(text, end); // "?!", "..."
        while (end < text.size() && closer(text, end))
            end += closer(text, end);
        if (closed) {
            complete = end;
            i = end;
            continue;
        }
        size_t next = end;
        while (next < text.size() && is_space(text[next]))
            ++next;
        // Whitespace, then the next word's first character: only then is the end known.
        if (next > end && next < text.size() && !(text[next] >= 'a' && text[next] <= 'z'))
            complete = end;
        i = next > end ? next : end;
    }
    return complete;
}
