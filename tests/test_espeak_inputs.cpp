// SPDX-License-Identifier: GPL-3.0-or-later
// Texts that are known to upset eSpeak NG, through phonemize_text. Each case runs in a child
// process of its own. The library's code must come through clean (the sanitizer build runs
// these too) and its results must stay within their bounds. A crash inside eSpeak NG itself
// is told apart by the crashing stack: on an input listed below as crashing eSpeak NG, the
// case is reported as skipped, with the input and the eSpeak NG version; anywhere else a
// crash fails the case.
#include "phonemize.h"
#include "test_util.h"

#include <espeak-ng/speak_lib.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <gnu/libc-version.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_HAS_LSAN 1
#endif
#endif
#ifdef TEST_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int FULL_MAX = MAX_SYNTH_PHONEMES; // what a synthesis passes
constexpr int SMALL_MAX = 5;                 // a capacity most texts below overflow
constexpr int GUARD = 16;                    // canary slots behind each output array
constexpr int32_t CANARY = 0x5A5A5A5A;
constexpr unsigned CHILD_SECONDS = 120; // a child that hangs is killed by SIGALRM after this
constexpr int EXIT_INIT_FAILED = 3;
constexpr int EXIT_LEAKED = 4;
constexpr int MAX_FRAMES = 64;

// Shared between the child, which writes it, and the parent, which reads it after the child
// has gone.
struct Shared {
    int returned;              // the child's work came back
    int result;                // of phonemize_text
    int32_t out[FULL_MAX + GUARD];
    char culprit[256];         // object of the frame that crashed, past libc's own frames
    char via[64];              // the libc function it called last (__strcat_chk, abort, ...)
    unsigned long offset;      // of that frame within the culprit
};

struct Unmap {
    void operator()(Shared *s) const { munmap(s, sizeof *s); }
};

Shared *g_child_shared = nullptr; // the child's view, for its crash handler

// Finds whose code crashed. The stack holds this handler's frames (and a sanitizer's, if
// one is in between), then the frames that were running, starting at the interrupted
// instruction: libc's own frames there (raise, abort, a fortified copy that failed its
// check) are passed over, and the first frame after them is the culprit. A stack in which
// the interrupted instruction cannot be found names no culprit, so nothing is blamed on
// eSpeak NG. (x86-64 only, like the library.)
void on_fatal_signal(int sig, siginfo_t *, void *context) {
    void *frames[MAX_FRAMES];
    const int n = backtrace(frames, MAX_FRAMES);
    const auto *uc = static_cast<const ucontext_t *>(context);
    void *const interrupted = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
    int i = 0;
    while (i < n && frames[i] != interrupted)
        ++i;
    Dl_info libc{}, frame{};
    dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &libc);
    while (i < n && dladdr(frames[i], &frame) != 0 && frame.dli_fbase == libc.dli_fbase) {
        if (frame.dli_sname != nullptr)
            std::snprintf(g_child_shared->via, sizeof g_child_shared->via, "%s", frame.dli_sname);
        ++i;
    }
    if (i < n && dladdr(frames[i], &frame) != 0 && frame.dli_fname != nullptr) {
        std::snprintf(g_child_shared->culprit, sizeof g_child_shared->culprit, "%s",
                      frame.dli_fname);
        g_child_shared->offset = static_cast<unsigned long>(
            static_cast<const char *>(frames[i]) - static_cast<const char *>(frame.dli_fbase));
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_crash_handlers() {
    void *warm_up[1];
    backtrace(warm_up, 1); // loads the unwinder now, not in the handler
    static char alt_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

bool leak_check_failed() {
#ifdef TEST_HAS_LSAN
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

std::string espeak_version() {
    const char *version = espeak_Info(nullptr);
    return version != nullptr ? version : "(unknown)";
}

struct Outcome {
    std::unique_ptr<Shared, Unmap> shared;
    int status = 0;  // from waitpid
    std::string log; // the child's standard error

    bool returned() const {
        return shared->returned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool crashed_in_espeak() const {
        return WIFSIGNALED(status) && std::strstr(shared->culprit, "libespeak-ng.so") != nullptr;
    }
    std::string describe() const {
        char line[512];
        if (WIFSIGNALED(status))
            std::snprintf(line, sizeof line, "killed by signal %d (%s) in %s+0x%lx%s%s",
                          WTERMSIG(status), strsignal(WTERMSIG(status)),
                          shared->culprit[0] != '\0' ? shared->culprit : "(unknown)",
                          shared->offset, shared->via[0] != '\0' ? " via " : "", shared->via);
        else
            std::snprintf(line, sizeof line, "exited with status %d%s", WEXITSTATUS(status),
                          WEXITSTATUS(status) == EXIT_LEAKED        ? " (leaks)"
                          : WEXITSTATUS(status) == EXIT_INIT_FAILED ? " (phonemize_init failed)"
                                                                    : "");
        return line;
    }
};

// Runs body(shared) in a child process with crash handlers in place; its standard error is
// kept in a memory file so that sanitizer reports reach the failure message.
template <typename Body> Outcome run_in_child(Body body) {
    Outcome o;
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("mmap of the child's report");
        std::abort();
    }
    o.shared.reset(static_cast<Shared *>(mem)); // zero-filled
    for (int32_t &v : o.shared->out)
        v = CANARY;
    const int log = memfd_create("child-stderr", MFD_CLOEXEC);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(log, STDERR_FILENO);
        alarm(CHILD_SECONDS);
        g_child_shared = o.shared.get();
        install_crash_handlers();
        body(*o.shared);
        o.shared->returned = 1;
        _exit(leak_check_failed() ? EXIT_LEAKED : 0);
    }
    if (pid < 0 || waitpid(pid, &o.status, 0) != pid)
        ADD_FAILURE() << "fork or waitpid failed";
    lseek(log, 0, SEEK_SET);
    o.log = test_util::read_fd(log);
    close(log);
    return o;
}

// The input as it can be read in a message.
std::string printable(const std::string &bytes) { return test_util::printable(bytes, 48); }

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct EspeakInput {
    const char *voice;
    std::string text;
    std::string label;       // part of the test name
    bool known_espeak_crash; // eSpeak NG 1.52.0 itself aborts on it
};

void PrintTo(const EspeakInput &c, std::ostream *os) { *os << c.voice << " " << printable(c.text); }

std::string case_name(const testing::TestParamInfo<EspeakInput> &info) {
    std::string name = std::string(info.param.voice) + "_" + info.param.label;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + std::to_string(info.index);
}

// --- The inputs ----------------------------------------------------------------------------

// eSpeak NG 1.52.0 strips the English suffix 's again and again and appends the phonemes of
// each into a 200-byte buffer with strcat (TranslateWord3, translateword.c:500). From 68
// repetitions in one word the buffer overflows: glibc's fortified strcat aborts the process
// ("*** buffer overflow detected ***"), and the espeak-ng command does the same. The library
// hands eSpeak NG no word longer than 100 bytes, so none of these may crash any more.
std::vector<EspeakInput> apostrophe_s_cases() {
    std::vector<EspeakInput> cases;
    for (int n : {67, 68, 1000, 4000, 4096})
        cases.push_back({"en-us", repeat("s'", n), "times_" + std::to_string(n), false});
    cases.push_back({"en-us", repeat("s' ", 1000), "separate_words", false});
    return cases;
}

// 0x01 begins an embedded command in eSpeak NG's text ("\x01" "B", "\x01" "12B"), the
// others are plain control characters; none of them may reach past the text.
std::vector<EspeakInput> control_byte_cases() {
    std::vector<EspeakInput> cases;
    for (const char *voice : {"en-us", "sk", "cs"}) {
        for (const char *text : {"\x01" "B", "\x01" "Bhello", "hello\x01" "B", "\x01" "12B hi",
                                 "\x01" "999999999999B", "\x01" "-1B", "\x01" "\x01" "B"})
            cases.push_back({voice, text, "command", false});
        cases.push_back({voice, repeat("\x01" "B", 100), "command_run", false});
    }
    for (int c = 0x01; c <= 0x1F; ++c) {
        const std::string ctl(1, static_cast<char>(c));
        char label[16];
        std::snprintf(label, sizeof label, "byte_%02X", c);
        cases.push_back({"en-us", "ab" + ctl + "cd " + ctl + "B" + ctl, label, false});
    }
    return cases;
}

// Numbers beyond the four digits that eSpeak NG's Slovak and Czech number rules handle
// simply, with signs and decimal and group separators.
std::vector<EspeakInput> slovak_czech_number_cases() {
    std::vector<EspeakInput> cases;
    for (const char *voice : {"sk", "cs"})
        for (const char *number :
             {"12345", "99999999", "1234567890123", "-12345", "-1234567890123", "12345,678",
              "12345.678", "99999999,99999999", "1.234.567,89", "1 234 567,89",
              "999999999999999999999999999999", "0,00000000001"})
            cases.push_back({voice, number, number, false});
    return cases;
}

std::vector<EspeakInput> full_stop_cases() {
    std::vector<EspeakInput> cases;
    for (const char *voice : {"en-us", "sk", "cs", "de"})
        for (const char *text : {"..", "Hello..", "12345..", "a.. b..", "s'.."})
            cases.push_back({voice, text, text, false});
    cases.push_back({"en-us", repeat(".", 100), "dots_100", false});
    return cases;
}

std::vector<EspeakInput> invalid_utf8_cases() {
    const std::pair<const char *, std::string> forms[] = {
        {"lone_continuation", "\x80"},
        {"continuation_inside", "abc\x80" "def"},
        {"continuation_run", repeat("\xBF", 500)},
        {"overlong_slash", "\xC0\xAF"},
        {"overlong_nul", "\xC0\x80"},
        {"overlong_three", "\xE0\x80\xAF"},
        {"overlong_four", "\xF0\x80\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"surrogate_pair", "\xED\xA0\xBD\xED\xB8\x80"},
        {"fe_ff", "\xFE\xFF"},
        {"ff_fe", "\xFF\xFE"},
        {"above_10ffff", "\xF4\x90\x80\x80"},
        {"five_bytes", "\xF8\x88\x80\x80\x80"},
        {"lead_run", repeat("\xC3", 500)},
        {"cut_two", "abc\xC3"},
        {"cut_three", "abc\xE2\x82"},
        {"cut_four", "abc\xF0\x9F\x98"},
    };
    std::vector<EspeakInput> cases;
    for (const char *voice : {"en-us", "cs"})
        for (const auto &[label, text] : forms)
            cases.push_back({voice, text, label, false});
    return cases;
}

// Around the 8191 bytes that phonemize_text reads: longer texts are cut there, and a
// three-byte form can straddle the cut. With 300 or more words in one clause, "a a a ..."
// makes eSpeak NG 1.52.0 read past its 300-entry word table (LookupDict2, dictionary.c:2530);
// only an instrumented eSpeak NG notices, the packaged one returns normally.
std::vector<EspeakInput> longest_text_cases() {
    const std::pair<const char *, std::string> texts[] = {
        {"letters_8191", repeat("a", 8191)},
        {"words_8192", repeat("a ", 4096)},
        {"words_10000", repeat("word ", 2000)},
        {"euro_9000", repeat("\xE2\x82\xAC", 3000)},
        {"digits_9000", repeat("1", 9000)},
        {"sentences_9100", repeat("Hello world. ", 700)},
    };
    std::vector<EspeakInput> cases;
    for (const char *voice : {"en-us", "sk", "cs", "de", "fr", "ru", "cmn"})
        for (const auto &[label, text] : texts)
            cases.push_back({voice, text, label, false});
    return cases;
}

// --- The checks ----------------------------------------------------------------------------

// One conversion with capacity max, in a child of its own: every conversion starts from a
// freshly started eSpeak NG.
Outcome convert(const EspeakInput &c, int max) {
    return run_in_child([&c, max](Shared &s) {
        if (phonemize_init(nullptr) != 0)
            _exit(EXIT_INIT_FAILED);
        s.result = phonemize_text(c.voice, c.text.c_str(), s.out, max);
        phonemize_terminate();
    });
}

std::string describe_input(const EspeakInput &c) {
    return std::string(c.voice) + " " + printable(c.text);
}

// The child came back cleanly, with a result of -1 or 0..max, nothing written past max, and
// nothing in the output that the clause filter drops.
testing::AssertionResult came_back_within_bounds(const Outcome &o, const EspeakInput &c, int max) {
    const std::string input = describe_input(c) + " with max " + std::to_string(max);
    if (!o.returned())
        return testing::AssertionFailure()
               << input << ": the child " << o.describe()
               << (o.crashed_in_espeak() ? ", inside eSpeak NG " + espeak_version() +
                                               ", on an input not known to crash it"
                                         : "")
               << "\n--- its standard error ---\n" << o.log;
    const Shared &s = *o.shared;
    if (o.log.find("Failed to set espeak voice") != std::string::npos)
        return testing::AssertionFailure() << input << ": " << o.log;
    if (s.result < -1 || s.result > max)
        return testing::AssertionFailure() << input << ": result " << s.result;
    for (int i = max; i < max + GUARD; ++i)
        if (s.out[i] != CANARY)
            return testing::AssertionFailure() << input << ": out[" << i << "] written";
    for (int i = 0; i < s.result; ++i)
        if (s.out[i] == '(' || s.out[i] == 0x200D || s.out[i] == 0xFEFF || s.out[i] == 0)
            return testing::AssertionFailure() << input << ": out[" << i << "] is U+" << std::hex
                                               << s.out[i] << ", which the filter drops";
    return testing::AssertionSuccess();
}

class EspeakInputs : public testing::TestWithParam<EspeakInput> {};

TEST_P(EspeakInputs, LibraryStaysCleanAndWithinBounds) {
    const EspeakInput &c = GetParam();
    const Outcome full = convert(c, FULL_MAX);
    if (full.crashed_in_espeak() && c.known_espeak_crash) {
        const std::string record = "eSpeak NG " + espeak_version() + " crashes on " +
                                   describe_input(c) + ": " + full.describe() +
                                   "; a fault of eSpeak NG, not of the library";
        RecordProperty("known_espeak_ng_crash", record);
        GTEST_SKIP() << record;
    }
    ASSERT_TRUE(came_back_within_bounds(full, c, FULL_MAX));
    if (c.known_espeak_crash)
        std::printf("note: eSpeak NG %s no longer crashes on %s\n", espeak_version().c_str(),
                    describe_input(c).c_str());

    // A smaller capacity gives the first code points of the same conversion.
    const Outcome small = convert(c, SMALL_MAX);
    ASSERT_TRUE(came_back_within_bounds(small, c, SMALL_MAX));
    const int expected = full.shared->result < SMALL_MAX ? full.shared->result : SMALL_MAX;
    ASSERT_EQ(small.shared->result, expected) << describe_input(c);
    EXPECT_EQ(std::vector<int32_t>(small.shared->out, small.shared->out + expected),
              std::vector<int32_t>(full.shared->out, full.shared->out + expected))
        << describe_input(c);
}

INSTANTIATE_TEST_SUITE_P(RepeatedApostropheS, EspeakInputs,
                         testing::ValuesIn(apostrophe_s_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(ControlBytes, EspeakInputs, testing::ValuesIn(control_byte_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(SlovakCzechNumbers, EspeakInputs,
                         testing::ValuesIn(slovak_czech_number_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(DoubleFullStop, EspeakInputs, testing::ValuesIn(full_stop_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, EspeakInputs, testing::ValuesIn(invalid_utf8_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(LongestText, EspeakInputs, testing::ValuesIn(longest_text_cases()),
                         case_name);

// The verdict above rests on telling eSpeak NG's crashes from the library's: a crash is
// blamed on eSpeak NG only when its own code was running.
TEST(EspeakCrashAttribution, BlamesESpeakNgOnlyForItsOwnFrames) {
    struct Case {
        const char *what;
        void (*crash)();
        bool in_espeak;
    };
    const Case cases[] = {
        {"a bad text pointer inside espeak_TextToPhonemes",
         [] {
             if (phonemize_init(nullptr) != 0)
                 _exit(EXIT_INIT_FAILED);
             const void *bad = reinterpret_cast<const void *>(0x10);
             espeak_TextToPhonemes(&bad, espeakCHARS_AUTO, espeakPHONEMES_IPA);
         },
         true},
        {"abort() called by our own code", [] { std::abort(); }, false},
        {"a null clause string in phonemize_clause",
         [] {
             int32_t out[4];
             volatile const char *clause = nullptr;
             phonemize_clause(const_cast<const char *>(clause), out, 0, 4);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run_in_child([&c](Shared &) { c.crash(); });
        EXPECT_FALSE(o.returned()) << o.describe();
        EXPECT_EQ(o.crashed_in_espeak(), c.in_espeak) << o.describe() << "\n" << o.log;
    }
}

} // namespace
