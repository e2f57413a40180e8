#include "phonemize.h"

#include "utf8.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Longest voice name remembered as the one set last (a voice_config holds 63 bytes).
constexpr size_t VOICE_NAME_SIZE = 64;

// eSpeak NG keeps its data path in a buffer of this size; a longer one is cut there.
constexpr size_t ESPEAK_PATH_SIZE = 160;
constexpr char ESPEAK_DATA_DIR[] = "/espeak-ng-data";

// The first version whose espeak_Terminate may run more than once in a process.
constexpr int ESPEAK_REPEAT_STOP_MAJOR = 1;
constexpr int ESPEAK_REPEAT_STOP_MINOR = 52;

int espeak_initialized = 0;

// espeak_SetVoiceByName queues a copy of the voice (1344 bytes in 1.52) for the wave
// generator, which frees it only when it makes audio. Text to phonemes makes none, so once
// the 170-entry queue wraps, every further setting leaks its copy. The voice is therefore set
// only when it differs from the one set last since eSpeak NG started; empty: none.
char current_voice[VOICE_NAME_SIZE];

// eSpeak NG before 1.52 starts its command thread even in synchronous mode. When
// espeak_Terminate ends that thread, the thread leaves its "command running" flag set, so
// the next espeak_Terminate waits forever for a stop acknowledgement that no thread sends.
// There eSpeak NG is stopped at most once per process: phonemize_terminate leaves it up
// (resident), phonemize_init takes it up again when the data path is the same one, and the
// single espeak_Terminate is spent only when the data path changes.
const char *assumed_version = nullptr;
bool stopped_once = false;          // espeak_Terminate has run in this process
bool resident = false;              // eSpeak NG is up although espeak_initialized is clear
bool active_default = false;        // eSpeak NG was started from its default data path...
char active_path[ESPEAK_PATH_SIZE]; // ...or from this one

const char *espeak_version() {
    return assumed_version != nullptr ? assumed_version : espeak_Info(nullptr);
}

bool stops_once() { return phonemize_stops_once(espeak_version()); }

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// eSpeak NG takes the directory that holds espeak-ng-data, or that directory itself. Given
// a path that is no directory, or one too long for its buffer, it silently falls back to
// other data (ESPEAK_DATA_PATH, $HOME/espeak-ng-data, its built-in default): refuse those.
bool data_path_usable(const char *path) {
    if (!is_directory(path)) {
        std::fprintf(stderr, "espeak-ng data path is not a directory: %s\n", path);
        return false;
    }
    char nested[PATH_MAX];
    const int n = std::snprintf(nested, sizeof nested, "%s%s", path, ESPEAK_DATA_DIR);
    const bool has_nested = n > 0 && static_cast<size_t>(n) < sizeof nested && is_directory(nested);
    const size_t used = has_nested ? static_cast<size_t>(n) : std::strlen(path);
    if (used >= ESPEAK_PATH_SIZE) {
        std::fprintf(stderr, "espeak-ng data path is too long (%zu bytes, at most %zu): %s\n", used,
                     ESPEAK_PATH_SIZE - 1, has_nested ? nested : path);
        return false;
    }
    return true;
}

bool active_path_is(const char *path) {
    if (path == nullptr)
        return active_default;
    return !active_default && std::strcmp(active_path, path) == 0;
}

void remember_active_path(const char *path) {
    active_default = path == nullptr;
    std::snprintf(active_path, sizeof active_path, "%s", path != nullptr ? path : "");
}

// What espeak_Initialize does in synchronous mode, step by step, so that a failed load is
// seen: espeak_Initialize exits the process on one, or with espeakINITIALIZE_DONT_EXIT goes
// on and returns the sample rate of an earlier start in the process, as if it had loaded.
espeak_ng_STATUS start_espeak(const char *path) {
    current_voice[0] = '\0';
    espeak_ng_InitializePath(path);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    if (status != ENS_OK) {
        espeak_ng_PrintStatusCodeMessage(status, stderr, context);
        espeak_ng_ClearErrorContext(&context);
        return status;
    }
    return espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
}

void stop_espeak() {
    current_voice[0] = '\0';
    espeak_Terminate();
    stopped_once = true;
    resident = false;
}

bool select_voice(const char *voice) {
    if (current_voice[0] != '\0' && std::strcmp(current_voice, voice) == 0)
        return true;
    current_voice[0] = '\0'; // a failed setting may have changed eSpeak NG's voice
    if (espeak_SetVoiceByName(voice) != EE_OK)
        return false;
    if (std::strlen(voice) < sizeof current_voice)
        std::snprintf(current_voice, sizeof current_voice, "%s", voice);
    return true;
}

} // namespace

bool phonemize_stops_once(const char *version) {
    int major = 0;
    int minor = 0;
    if (version == nullptr || std::sscanf(version, "%d.%d", &major, &minor) != 2)
        return true;
    if (major != ESPEAK_REPEAT_STOP_MAJOR)
        return major < ESPEAK_REPEAT_STOP_MAJOR;
    return minor < ESPEAK_REPEAT_STOP_MINOR;
}

void phonemize_assume_version(const char *version) {
    assumed_version = version;
    stopped_once = false;
}

int phonemize_init(const char *espeak_data_path) {
    if (espeak_initialized)
        return 0;
    if (espeak_data_path != nullptr && !data_path_usable(espeak_data_path))
        return -1;
    if (resident) {
        if (active_path_is(espeak_data_path)) {
            espeak_initialized = 1;
            return 0;
        }
        if (stopped_once && stops_once()) {
            std::fprintf(stderr,
                         "Cannot restart espeak-ng %s from another data path (%s): it hangs "
                         "when stopped twice\n",
                         espeak_version(),
                         espeak_data_path != nullptr ? espeak_data_path : "its default");
            return -1;
        }
        stop_espeak();
    }
    const espeak_ng_STATUS status = start_espeak(espeak_data_path);
    if (status != ENS_OK) {
        std::fprintf(stderr, "Failed to initialize espeak-ng (code %d)\n",
                     static_cast<int>(status));
        return -1;
    }
    remember_active_path(espeak_data_path);
    espeak_initialized = 1;
    return 0;
}

void phonemize_terminate(void) {
    if (!espeak_initialized)
        return;
    espeak_initialized = 0;
    if (stops_once()) {
        resident = true;
        return;
    }
    stop_espeak();
}

size_t phonemize_prepare_text(const char *text, char *work) {
    const size_t length = strnlen(text, PHONEMIZE_TEXT_MAX);
    size_t used = 0;
    size_t run = 0; // bytes since the last white space
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool space = c == ' ' || (c >= '\t' && c <= '\r');
        const bool continuation = (c & 0xC0) == 0x80;
        if (space) {
            run = 0;
        } else if (run >= PHONEMIZE_WORD_MAX && !continuation) {
            work[used++] = ' ';
            run = 0;
        }
        work[used++] = text[i];
        if (!space)
            ++run;
    }
    if (length > 0)
        work[used++] = ' ';
    work[used] = '\0';
    return used;
}

int phonemize_clause(const char *clause, int32_t *out, int count, int max) {
    bool skipping = false;
    for (const char *p = clause; *p != '\0';) {
        const utf8_char ch = utf8_decode(p);
        p += ch.length;
        if (ch.cut)
            break; // its missing bytes would only invent a code point
        if (skipping) {
            skipping = ch.codepoint != ')';
            continue;
        }
        if (ch.codepoint == '(') {
            skipping = true;
            continue;
        }
        if (ch.codepoint == 0x200D || ch.codepoint == 0xFEFF)
            continue;
        if (count < max)
            out[count++] = ch.codepoint;
    }
    return count;
}

int phonemize_text(const char *voice, const char *text, int32_t *out, int max) {
    if (!espeak_initialized) {
        std::fputs("espeak-ng not initialized\n", stderr);
        return -1;
    }
    if (voice == nullptr) {
        std::fputs("Failed to set espeak voice: no voice name given\n", stderr);
        return -1;
    }
    if (text == nullptr || out == nullptr) {
        std::fprintf(stderr, "phonemize_text: no %s given\n",
                     text == nullptr ? "text" : "output array");
        return -1;
    }
    if (max < 0) {
        std::fprintf(stderr, "phonemize_text: negative capacity %d\n", max);
        return -1;
    }
    if (!select_voice(voice)) {
        std::fprintf(stderr, "Failed to set espeak voice: %s\n", voice);
        return -1;
    }

    char work[PHONEMIZE_TEXT_BUFFER_SIZE];
    const char *const end = work + phonemize_prepare_text(text, work);

    const void *position = work;
    int count = 0;
    while (position != nullptr && *static_cast<const char *>(position) != '\0') {
        const char *before = static_cast<const char *>(position);
        const char *clause = espeak_TextToPhonemes(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA);
        if (clause != nullptr)
            count = phonemize_clause(clause, out, count, max);
        // eSpeak NG moves the pointer forward through the copy, or to null at its end. One
        // that stays put (a clause it could not decode) would make the loop spin forever.
        const char *after = static_cast<const char *>(position);
        if (after != nullptr && (after <= before || after > end)) {
            std::fprintf(stderr, "espeak-ng stopped at byte %td of the text\n", before - work);
            return -1;
        }
    }
    return count;
}
