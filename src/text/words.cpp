// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/words.h"

#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t WORD_BREAK = ' ';

// How far the alignment may stray from the diagonal, in words.
constexpr size_t BAND = 24;
// Most written words one phoneme word may join, and phoneme words one written word may make.
constexpr size_t MAX_GROUP = 4;
// The cost of each word beyond one in a group: a join or split must pay for itself.
constexpr double GROUP_COST = 0.35;

struct token {
    size_t begin;
    size_t end;
    double letters;
};

struct span {
    size_t begin;
    size_t end;
    double length;
};

bool is_blank(uint32_t cp) {
    return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' ||
           cp == 0 || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x3000;
}

// Marks that are no part of a word's sound: ASCII punctuation, general punctuation, quotes.
bool is_mark(uint32_t cp) {
    if (cp < 0x80)
        return !((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'));
    return (cp >= 0x2010 && cp <= 0x206F) || cp == 0xAB || cp == 0xBB || cp == 0xBF || cp == 0xA1 ||
           (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF01 && cp <= 0xFF0F);
}

// Phonemes that carry no time of their own.
bool is_modifier(int32_t p) { return p == 0x2C8 || p == 0x2CC || p == 0x2D0 || p == 0x2D1 || p == 0x361; }

uint32_t decode_at(const char *text, size_t end, size_t i, size_t *len) {
    char buf[5] = {};
    const size_t n = std::min<size_t>(end - i, 4);
    std::memcpy(buf, text + i, n);
    const utf8_char c = utf8_decode(buf);
    *len = c.length > 0 ? static_cast<size_t>(c.length) : 1;
    return c.length > 0 ? static_cast<uint32_t>(c.codepoint) : 0xFFFDu;
}

std::vector<token> written_words(const char *text, size_t begin, size_t end) {
    std::vector<token> out;
    size_t i = begin;
    while (i < end) {
        size_t len = 1;
        while (i < end && is_blank(decode_at(text, end, i, &len)))
            i += len;
        if (i >= end)
            break;
        token t{i, i, 0.0};
        size_t first_sound = end;
        size_t last_sound = i;
        while (i < end) {
            const uint32_t cp = decode_at(text, end, i, &len);
            if (is_blank(cp))
                break;
            if (!is_mark(cp)) {
                first_sound = std::min(first_sound, i);
                last_sound = i + len;
                t.letters += 1.0;
            }
            i += len;
        }
        if (t.letters > 0.0) {
            t.begin = first_sound;
            t.end = last_sound;
            out.push_back(t);
        }
    }
    return out;
}

std::vector<span> phoneme_words(const std::vector<int32_t> &phonemes) {
    std::vector<span> out;
    size_t i = 0;
    while (i < phonemes.size()) {
        while (i < phonemes.size() && phonemes[i] == WORD_BREAK)
            ++i;
        if (i >= phonemes.size())
            break;
        span s{i, i, 0.0};
        while (i < phonemes.size() && phonemes[i] != WORD_BREAK) {
            if (!is_modifier(phonemes[i]))
                s.length += 1.0;
            ++i;
        }
        s.end = i;
        out.push_back(s);
    }
    return out;
}

// The phonemes of one phoneme word shared among the written words it joins, by letters.
void share(const span &pw, const std::vector<token> &tokens, size_t from, size_t to,
           std::vector<text_word> *out) {
    double letters = 0.0;
    for (size_t k = from; k < to; ++k)
        letters += tokens[k].letters;
    const size_t n = pw.end - pw.begin;
    double before = 0.0;
    size_t start = pw.begin;
    for (size_t k = from; k < to; ++k) {
        before += tokens[k].letters;
        size_t stop = k + 1 == to ? pw.end
                                  : pw.begin + static_cast<size_t>(std::lround(n * before / letters));
        stop = std::max(stop, std::min(start + 1, pw.end));
        stop = std::min(stop, pw.end);
        out->push_back({start, stop, tokens[k].begin, tokens[k].end});
        start = stop;
    }
}

} // namespace

std::vector<text_word> text_clause_words(const char *text, size_t begin, size_t end,
                                         const std::vector<int32_t> &phonemes) {
    std::vector<text_word> out;
    const std::vector<span> pws = phoneme_words(phonemes);
    if (pws.empty())
        return out;
    const std::vector<token> tokens = written_words(text, begin, end);
    if (tokens.empty()) {
        // Sound without a written word (a symbol eSpeak NG names): the clause as one word.
        out.push_back({pws.front().begin, pws.back().end, begin, end});
        return out;
    }
    const size_t n = tokens.size();
    const size_t m = pws.size();
    if (n == m) {
        for (size_t k = 0; k < n; ++k)
            out.push_back({pws[k].begin, pws[k].end, tokens[k].begin, tokens[k].end});
        return out;
    }

    double letters = 0.0;
    double sounds = 0.0;
    for (const token &t : tokens)
        letters += t.letters;
    for (const span &s : pws)
        sounds += s.length;
    const double ratio = letters > 0.0 ? sounds / letters : 1.0;

    // cost[i][j]: the best alignment of the first i written and first j phoneme words.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost((n + 1) * (m + 1), inf);
    std::vector<uint8_t> step_a((n + 1) * (m + 1), 0);
    std::vector<uint8_t> step_b((n + 1) * (m + 1), 0);
    auto at = [m](size_t i, size_t j) { return i * (m + 1) + j; };
    auto near = [&](size_t i, size_t j) {
        const double diag = static_cast<double>(i) * static_cast<double>(m) / static_cast<double>(n);
        return std::fabs(diag - static_cast<double>(j)) <= static_cast<double>(BAND) + std::fabs(double(n) - double(m));
    };
    cost[at(0, 0)] = 0.0;
    for (size_t i = 0; i <= n; ++i) {
        for (size_t j = 0; j <= m; ++j) {
            const double here = cost[at(i, j)];
            if (here == inf || !near(i, j))
                continue;
            for (size_t a = 1; a <= MAX_GROUP && i + a <= n; ++a) {
                for (size_t b = 1; b <= MAX_GROUP && j + b <= m; ++b) {
                    if (a > 1 && b > 1)
                        break;
                    double written = 0.0;
                    for (size_t k = i; k < i + a; ++k)
                        written += tokens[k].letters;
                    double spoken = 0.0;
                    for (size_t k = j; k < j + b; ++k)
                        spoken += pws[k].length;
                    const double c = here + std::fabs(std::log((spoken + 1.0) / (written * ratio + 1.0))) +
                                     GROUP_COST * static_cast<double>(a + b - 2);
                    if (c < cost[at(i + a, j + b)]) {
                        cost[at(i + a, j + b)] = c;
                        step_a[at(i + a, j + b)] = static_cast<uint8_t>(a);
                        step_b[at(i + a, j + b)] = static_cast<uint8_t>(b);
                    }
                }
            }
        }
    }
    if (cost[at(n, m)] == inf) {
        // Too far apart to align: the clause as one word.
        out.push_back({pws.front().begin, pws.back().end, tokens.front().begin, tokens.back().end});
        return out;
    }
    struct group {
        size_t i, a, j, b;
    };
    std::vector<group> groups;
    for (size_t i = n, j = m; i > 0 || j > 0;) {
        const size_t a = step_a[at(i, j)];
        const size_t b = step_b[at(i, j)];
        groups.push_back({i - a, a, j - b, b});
        i -= a;
        j -= b;
    }
    std::reverse(groups.begin(), groups.end());
    for (const group &g : groups) {
        if (g.a == 1) {
            out.push_back({pws[g.j].begin, pws[g.j + g.b - 1].end, tokens[g.i].begin, tokens[g.i].end});
        } else {
            share(pws[g.j], tokens, g.i, g.i + g.a, &out);
        }
    }
    return out;
}
