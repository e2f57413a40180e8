// SPDX-License-Identifier: GPL-3.0-or-later
#include "phoneme_ids.h"

#include "log.h"

#include <cstdio>

namespace {

// Turns a phoneme sequence into model ids by looking up each code point in the voice
// configuration's table and appending its ids to a caller-supplied array. Both public entry points
// first check the table's counts, because the search itself trusts them. The conversion frames the
// sequence with start and end markers and puts a pad after the start and after each mapped
// phoneme.
constexpr int SENTENCE_START = '^';
constexpr int PAD = '_';
constexpr int SENTENCE_END = '$';

// The output array and how much of it is written.
struct id_output {
    int64_t *ids;
    int max;
    int written;

    // Stops silently at max, even partway through one phoneme's ids, so written never exceeds the
    // capacity.
    void append(const int64_t *from, int n) {
        for (int i = 0; i < n && written < max; ++i)
            ids[written++] = from[i];
    }
};

// A record filled by hand may hold any counts. The lookup and the conversion refuse one
// whose counts leave its arrays, with the same message, rather than guess what was meant.
bool counts_in_range(const voice_config *cfg, const char *caller) {
    if (cfg->num_phonemes < 0 || cfg->num_phonemes > MAX_PHONEME_ENTRIES) {
        log_error("%s: voice configuration has %d phoneme entries (0..%d)", caller,
                  cfg->num_phonemes, MAX_PHONEME_ENTRIES);
        return false;
    }
    for (int i = 0; i < cfg->num_phonemes; ++i) {
        const int n = cfg->phoneme_id_map[i].num_ids;
        if (n < 0 || n > MAX_IDS_PER_PHONEME) {
            log_error("%s: phoneme entry %d has %d ids (0..%d)", caller, i, n,
                      MAX_IDS_PER_PHONEME);
            return false;
        }
    }
    return true;
}

int lookup(const voice_config *cfg, int codepoint, int64_t (&scratch)[MAX_IDS_PER_PHONEME]) {
    return phoneme_ids_of(*cfg, codepoint, scratch, MAX_IDS_PER_PHONEME);
}

void append_ids_of(id_output &out, const voice_config *cfg, int codepoint) {
    int64_t scratch[MAX_IDS_PER_PHONEME];
    // lookup fills scratch before append's body reads it; a marker missing from the table yields 0
    // and adds nothing.
    out.append(scratch, lookup(cfg, codepoint, scratch));
}

} // namespace

int lookup_phoneme_ids(const voice_config *cfg, int codepoint, int64_t *out, int max) {
    if (cfg == nullptr || out == nullptr || max <= 0)
        return 0;
    if (!counts_in_range(cfg, "lookup_phoneme_ids"))
        return 0;
    return phoneme_ids_of(*cfg, codepoint, out, max);
}

int phoneme_ids_of(const voice_config &cfg, int32_t codepoint, int64_t *out, int max) {
    // The first entry with the code point wins, so a later duplicate is never reached, even if the
    // first has no ids.
    for (int i = 0; i < cfg.num_phonemes; ++i) {
        const phoneme_id_entry &entry = cfg.phoneme_id_map[i];
        if (entry.codepoint != codepoint)
            continue;
        // An entry with 3 ids and a max of 2 gives its first 2 and returns 2, with no sign of the
        // cut.
        const int n = entry.num_ids < max ? entry.num_ids : max;
        for (int k = 0; k < n; ++k)
            out[k] = entry.ids[k];
        return n;
    }
    return 0;
}

int phonemes_to_ids(const int32_t *phonemes, int count, const voice_config *cfg, int64_t *out,
                    int max) {
    if (cfg == nullptr || out == nullptr) {
        log_error("phonemes_to_ids: no %s given",
                     cfg == nullptr ? "voice configuration" : "output array");
        return 0;
    }
    if (max < 0) {
        log_error("phonemes_to_ids: negative capacity %d", max);
        return 0;
    }
    if (phonemes == nullptr && count > 0) {
        log_error("phonemes_to_ids: no phonemes given for a count of %d", count);
        return 0;
    }
    // Checked before the first write, so a refused table leaves out untouched.
    if (!counts_in_range(cfg, "phonemes_to_ids"))
        return 0;

    id_output ids{out, max, 0};
    // If '^' maps to 1, '_' to 0, '$' to 2 and the only phoneme to 14, the result is 1 0 14 0 2. A
    // count of 0 still gives 1 0 2.
    append_ids_of(ids, cfg, SENTENCE_START);
    append_ids_of(ids, cfg, PAD);
    for (int i = 0; i < count; ++i) {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        const int n = lookup(cfg, phonemes[i], scratch);
        if (n <= 0)
            continue; // unmapped: no pad either
        ids.append(scratch, n);
        append_ids_of(ids, cfg, PAD);
    }
    // With the array already full, the end marker is dropped like any other id.
    append_ids_of(ids, cfg, SENTENCE_END);
    return ids.written;
}
