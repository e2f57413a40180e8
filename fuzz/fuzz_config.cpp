// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the configuration reader: each input becomes an in-memory file.
#include "brimlark.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Passes each input to parse_model_config() through the /proc path of an in-memory file and traps
// if the record breaks a bound. The parser's result is ignored, so the bounds must hold after a
// rejected input too, in a static record reused between inputs. The phoneme count is checked
// before it limits the loop over the entries. The descriptor stays open until the end because the
// path depends on it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = memfd_create("fuzz_config", 0);
    if (fd < 0)
        return 0;
    static voice_config cfg;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        parse_model_config(path.c_str(), &cfg);
        // Whatever the input, the record stays within its bounds.
        if (cfg.num_phonemes < 0 || cfg.num_phonemes > MAX_PHONEME_ENTRIES ||
            std::memchr(cfg.voice, '\0', sizeof cfg.voice) == nullptr)
            __builtin_trap();
        for (int i = 0; i < cfg.num_phonemes; ++i)
            if (cfg.phoneme_id_map[i].num_ids < 0 ||
                cfg.phoneme_id_map[i].num_ids > MAX_IDS_PER_PHONEME)
                __builtin_trap();
        int64_t ids[MAX_IDS_PER_PHONEME];
        if (cfg.num_phonemes > 0 &&
            lookup_phoneme_ids(&cfg, cfg.phoneme_id_map[0].codepoint, ids, MAX_IDS_PER_PHONEME) !=
                cfg.phoneme_id_map[0].num_ids)
            __builtin_trap();
    }
    close(fd);
    return 0;
}
