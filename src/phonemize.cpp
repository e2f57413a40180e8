// SPDX-License-Identifier: GPL-3.0-or-later
#include "phonemize.h"

#include "raii.h"

#include "log.h"
#include "utf8.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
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

// eSpeak NG is one per process and not reentrant: every call into it, and the state below,
// is guarded by this lock.
std::mutex g_espeak_mutex;

int espeak_initialized = 0;
// Who keeps eSpeak NG running: a host's phonemize_init, and each loaded voice.
bool host_started = false;
int voice_users = 0;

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
        log_error("espeak-ng data path is not a directory: %s", path);
        return false;
    }
    char nested[PATH_MAX];
    const int n = std::snprintf(nested, sizeof nested, "%s%s", path, ESPEAK_DATA_DIR);
    const bool has_nested = n > 0 && static_cast<size_t>(n) < sizeof nested && is_directory(nested);
    const size_t used = has_nested ? static_cast<size_t>(n) : std::strlen(path);
    if (used >= ESPEAK_PATH_SIZE) {
        log_error("espeak-ng data path is too long (%zu bytes, at most %zu): %s", used,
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
// The wave generator's callback: the audio of the empty syntheses below is not wanted.
int discard_audio(short *, int, espeak_EVENT *) { return 0; }

espeak_ng_STATUS start_espeak(const char *path) {
    current_voice[0] = '\0';
    espeak_ng_InitializePath(path);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    if (status != ENS_OK) {
        log_stream_errors(
            [&](FILE *stream) { espeak_ng_PrintStatusCodeMessage(status, stream, context); });
        espeak_ng_ClearErrorContext(&context);
        return status;
    }
    espeak_SetSynthCallback(discard_audio);
    return espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
}

// An empty synthesis runs the wave generator, which frees the voice copies that
// espeak_SetVoiceByName queues for it (1.3 KB each, kept until audio is made), and restarts
// eSpeak NG's text reader, which otherwise keeps the character it read past a clause's end
// and hands it to the next conversion, whatever text that is. About a microsecond.
void reset_espeak() { espeak_Synth("", 1, 0, POS_CHARACTER, 0, espeakCHARS_AUTO, nullptr, nullptr); }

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
    reset_espeak();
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
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    assumed_version = version;
    stopped_once = false;
}

namespace {

int start_locked(const char *espeak_data_path) {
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
            log_error("Cannot restart espeak-ng %s from another data path (%s): it hangs "
                      "when stopped twice",
                      espeak_version(),
                      espeak_data_path != nullptr ? espeak_data_path : "its default");
            return -1;
        }
        stop_espeak();
    }
    const espeak_ng_STATUS status = start_espeak(espeak_data_path);
    if (status != ENS_OK) {
        log_error("Failed to initialize espeak-ng (code %d)", static_cast<int>(status));
        return -1;
    }
    remember_active_path(espeak_data_path);
    espeak_initialized = 1;
    return 0;
}

void stop_locked() {
    if (!espeak_initialized || host_started || voice_users > 0)
        return;
    espeak_initialized = 0;
    if (stops_once()) {
        resident = true;
        return;
    }
    stop_espeak();
}

} // namespace

int phonemize_init(const char *espeak_data_path) {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (start_locked(espeak_data_path) != 0)
        return -1;
    host_started = true;
    return 0;
}

void phonemize_terminate(void) {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    host_started = false;
    stop_locked();
}

const char *phonemize_espeak_version() {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    const char *version = espeak_Info(nullptr);
    return version != nullptr ? version : "unknown";
}

int phonemize_acquire(const char *espeak_data_path, bool any_path) {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (espeak_initialized && any_path) {
        ++voice_users;
        return 0;
    }
    if (espeak_initialized && (voice_users > 0 || host_started) &&
        !active_path_is(espeak_data_path)) {
        log_error("eSpeak NG already runs from %s; a voice cannot use %s as well (one data path "
                  "per process)",
                  active_default ? "its default data" : active_path,
                  espeak_data_path != nullptr ? espeak_data_path : "its default data");
        return -1;
    }
    if (start_locked(espeak_data_path) != 0)
        return -1;
    ++voice_users;
    return 0;
}

void phonemize_preselect(const char *espeak_voice) {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (espeak_initialized && espeak_voice != nullptr)
        select_voice(espeak_voice);
}

void phonemize_release() {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (voice_users > 0)
        --voice_users;
    stop_locked();
}

size_t phonemize_prepare_text(const char *text, char *work) {
    const size_t length = strnlen(text, PHONEMIZE_TEXT_MAX);
    size_t used = 0;
    size_t run = 0; // bytes since the last white space
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool space = is_c_space(static_cast<char>(c));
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
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (!espeak_initialized) {
        log_error("espeak-ng not initialized");
        return -1;
    }
    if (voice == nullptr) {
        log_error("Failed to set espeak voice: no voice name given");
        return -1;
    }
    if (text == nullptr || out == nullptr) {
        log_error("phonemize_text: no %s given", text == nullptr ? "text" : "output array");
        return -1;
    }
    if (max < 0) {
        log_error("phonemize_text: negative capacity %d", max);
        return -1;
    }
    if (!select_voice(voice)) {
        log_error("Failed to set espeak voice: %s", voice);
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
            log_error("espeak-ng stopped at byte %td of the text", before - work);
            return -1;
        }
    }
    return count;
}

namespace {

// Bytes of text one clause conversion is given; a clause longer than this (eSpeak NG cuts
// far shorter ones itself) is read as several.
constexpr size_t READER_WINDOW = 4096;

// The clause terminator flag for a sentence end (eSpeak NG's CLAUSE_TYPE_SENTENCE).
constexpr int CLAUSE_TYPE_SENTENCE = 0x00080000;

using terminator_fn = const char *(*)(const void **, int, int, int *);

// espeak_TextToPhonemesWithTerminator, where this eSpeak NG has it (1.52 and later).
terminator_fn terminator_function() {
    static const terminator_fn fn = reinterpret_cast<terminator_fn>(
        dlsym(RTLD_DEFAULT, "espeak_TextToPhonemesWithTerminator"));
    return fn;
}

// A NUL inside a text given with its length reads as a space.
bool is_space_byte(char c) { return is_c_space(c) || c == '\0'; }

// Without the terminator: a clause ends a sentence when its last visible character does.
bool ends_like_sentence(const char *text, size_t begin, size_t end) {
    while (end > begin && is_space_byte(text[end - 1]))
        --end;
    if (end == begin)
        return false;
    const char last = text[end - 1];
    if (last == '.' || last == '!' || last == '?')
        return true;
    static const char *const wide[] = {"\u2026", "\u3002", "\uFF01", "\uFF1F"};
    for (const char *w : wide) {
        const size_t n = std::strlen(w);
        if (end - begin >= n && std::memcmp(text + end - n, w, n) == 0)
            return true;
    }
    return false;
}

} // namespace

phonemize_reader::phonemize_reader(const char *espeak_voice, const char *text, size_t length)
    : voice_(espeak_voice), text_(text), length_(length) {}

bool phonemize_reader::fill_window() {
    size_t end = std::min(length_, pos_ + READER_WINDOW);
    const bool reaches_end = end == length_;
    if (!reaches_end) {
        // Cut at white space, or else at a character boundary.
        size_t cut = end;
        while (cut > pos_ && !is_space_byte(text_[cut - 1]))
            --cut;
        if (cut > pos_) {
            end = cut;
        } else {
            while (end > pos_ + 1 && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80)
                --end;
        }
    }
    work_.clear();
    map_.clear();
    size_t run = 0;
    for (size_t i = pos_; i < end; ++i) {
        const char c = text_[i];
        const bool space = is_space_byte(c);
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (space) {
            run = 0;
        } else if (run >= PHONEMIZE_WORD_MAX && !continuation) {
            work_.push_back(' ');
            map_.push_back(i);
            run = 0;
        }
        work_.push_back(space ? ' ' : c);
        map_.push_back(i);
        if (!space)
            ++run;
    }
    work_.push_back(' '); // see phonemize_prepare_text: the closing space
    map_.push_back(end);
    work_.push_back('\0');
    map_.push_back(end);
    return reaches_end && end == length_;
}

int phonemize_reader::next(std::vector<int32_t> &phonemes, phonemize_clause_span &span) {
    while (pos_ < length_ && is_space_byte(text_[pos_]))
        ++pos_;
    if (pos_ >= length_)
        return 0;
    const bool last_window = fill_window();
    const char *const work = work_.data();
    const size_t work_length = work_.size() - 1;

    std::string clause;
    int terminator = 0;
    const char *after = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_espeak_mutex);
        if (!espeak_initialized) {
            log_error("espeak-ng not initialized");
            return -1;
        }
        if (!select_voice(voice_)) {
            log_error("Failed to set espeak voice: %s", voice_);
            return -1;
        }
        reset_espeak();
        const void *position = work;
        const terminator_fn with_terminator = terminator_function();
        const char *result =
            with_terminator != nullptr
                ? with_terminator(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA, &terminator)
                : espeak_TextToPhonemes(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA);
        if (result != nullptr)
            clause = result;
        after = static_cast<const char *>(position);
        reset_espeak();
    }

    // eSpeak NG has read one character past the clause (position points after it); the
    // clause ends before that character, which the next conversion reads again.
    size_t consumed = work_length;
    if (after != nullptr) {
        if (after <= work || after > work + work_length) {
            log_error("espeak-ng stopped at byte %zu of the text", pos_);
            return -1;
        }
        consumed = static_cast<size_t>(after - work);
        size_t held = consumed - 1;
        while (held > 0 && (static_cast<unsigned char>(work[held]) & 0xC0) == 0x80)
            --held;
        if (held > 0)
            consumed = held;
    }
    const size_t begin = pos_;
    const size_t end = map_[consumed];
    if (end <= begin) {
        log_error("espeak-ng stopped at byte %zu of the text", pos_);
        return -1;
    }
    pos_ = end;

    std::vector<int32_t> decoded(clause.size() + 1);
    const int n = phonemize_clause(clause.c_str(), decoded.data(), 0,
                                   static_cast<int>(decoded.size()));
    phonemes.insert(phonemes.end(), decoded.begin(), decoded.begin() + n);

    const bool text_done = last_window && (after == nullptr || pos_ >= length_);
    bool sentence_end;
    if (after == nullptr && !last_window)
        sentence_end = false; // the window's end, not the clause's
    else if (terminator_function() != nullptr)
        sentence_end = (terminator & CLAUSE_TYPE_SENTENCE) != 0 || text_done;
    else
        sentence_end = ends_like_sentence(text_, begin, end) || text_done;

    size_t visible_end = end;
    while (visible_end > begin && is_space_byte(text_[visible_end - 1]))
        --visible_end;
    span = {begin, visible_end, sentence_end};
    return 1;
}

bool phonemize_has_voice(const char *espeak_voice) {
    std::lock_guard<std::mutex> lock(g_espeak_mutex);
    if (espeak_initialized == 0 && !resident)
        return false;
    return select_voice(espeak_voice);
}
