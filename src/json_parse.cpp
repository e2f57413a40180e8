#include "json_parse.h"

#include <cstdio>

int parse_model_config(const char *path, voice_config *cfg) {
    (void)path;
    (void)cfg;
    std::fputs("parse_model_config: not implemented\n", stderr);
    return -1;
}

int lookup_phoneme_ids(const voice_config *cfg, int codepoint, int64_t *out, int max) {
    for (int i = 0; i < cfg->num_phonemes; ++i) {
        const phoneme_id_entry &entry = cfg->phoneme_id_map[i];
        if (entry.codepoint != codepoint)
            continue;
        const int n = entry.num_ids < max ? entry.num_ids : max;
        for (int k = 0; k < n; ++k)
            out[k] = entry.ids[k];
        return n;
    }
    return 0;
}
