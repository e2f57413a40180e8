// SPDX-License-Identifier: GPL-3.0-or-later
// Faults from below: allocations of the library's own code that fail, outputs that cannot
// be written, ONNX Runtime calls that fail. Each is met with -1 and a message (or the
// silence that the call promises), leaks nothing and leaves no file that looks complete.
// Then a hundred load/speak/cleanup cycles that must end with nothing of ours outstanding.
//
// This program is linked with --wrap for malloc, calloc, realloc, free and the plain and
// nothrow operator new[]/delete[] (see CMakeLists.txt): calls made from the library's
// objects and from this file reach the wrappers below, while the ONNX Runtime's and eSpeak
// NG's own allocations, made inside their shared libraries, do not.
#include "brimlark.h"
#include "voice.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define BRIMLARK_LSAN 1
#endif

using test_util::capture_stderr;
using test_util::complete_wav;
using test_util::file_exists;
using test_util::read_file;
using test_util::TempDir;
using test_util::voice_path;
using test_util::write_file;

// --- Allocation faults ---------------------------------------------------------------------

namespace alloc_fault {

constexpr size_t kTracked = 1024;

// While armed, allocations are counted, the fail_at-th one (1-based; 0: none) fails, and
// every block handed out is remembered until it is freed, whenever that is.
bool armed = false;
long seen = 0;
long fail_at = 0;
void *live[kTracked];
size_t live_count = 0;
bool overflowed = false;

bool next_fails() { return armed && ++seen == fail_at; }

void track(void *p) {
    if (!armed || p == nullptr)
        return;
    if (live_count < kTracked)
        live[live_count++] = p;
    else
        overflowed = true;
}

void untrack(void *p) {
    for (size_t i = 0; i < live_count; ++i) {
        if (live[i] == p) {
            live[i] = live[--live_count];
            return;
        }
    }
}

// How a wrapper fails when its turn comes: as malloc does (null with errno ENOMEM), as the
// throwing operator new does, or as the nothrow one does.
enum class failure { enomem, bad_alloc, null };

// The block of the real allocator, tracked; or, on its turn, the failure.
template <failure F, typename Real, typename... Args> void *allocate(Real real, Args &&...args) {
    if (next_fails()) {
        if constexpr (F == failure::bad_alloc)
            throw std::bad_alloc();
        else if constexpr (F == failure::enomem)
            errno = ENOMEM;
        return nullptr;
    }
    void *p = real(std::forward<Args>(args)...);
    track(p);
    return p;
}

// Arms the wrappers for one scope.
struct Armed {
    // fresh: forget the blocks of earlier scopes (still tracked until freed otherwise).
    explicit Armed(long fail, bool fresh = true) {
        seen = 0;
        fail_at = fail;
        if (fresh)
            live_count = 0;
        overflowed = false;
        armed = true;
    }
    ~Armed() { armed = false; }
};

} // namespace alloc_fault

using alloc_fault::allocate;
using alloc_fault::failure;

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void *__real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void __real__ZdlPv(void *p);
void __real__ZdaPv(void *p);
void __real__ZdlPvm(void *p, size_t size);
void __real__ZdaPvm(void *p, size_t size);

void *__wrap_malloc(size_t size) { return allocate<failure::enomem>(__real_malloc, size); }

void *__wrap_calloc(size_t count, size_t size) {
    return allocate<failure::enomem>(__real_calloc, count, size);
}

void *__wrap_realloc(void *old, size_t size) {
    if (alloc_fault::next_fails()) {
        errno = ENOMEM;
        return nullptr; // the old block stays the caller's
    }
    void *p = __real_realloc(old, size);
    if (p != nullptr) {
        alloc_fault::untrack(old);
        alloc_fault::track(p);
    }
    return p;
}

void __wrap_free(void *p) {
    alloc_fault::untrack(p);
    __real_free(p);
}

void *__wrap__Znwm(size_t size) { return allocate<failure::bad_alloc>(__real__Znwm, size); }

void *__wrap__Znam(size_t size) { return allocate<failure::bad_alloc>(__real__Znam, size); }

void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) {
    return allocate<failure::null>(__real__ZnwmRKSt9nothrow_t, size, tag);
}

void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) {
    return allocate<failure::null>(__real__ZnamRKSt9nothrow_t, size, tag);
}

void __wrap__ZdlPv(void *p) {
    alloc_fault::untrack(p);
    __real__ZdlPv(p);
}

void __wrap__ZdaPv(void *p) {
    alloc_fault::untrack(p);
    __real__ZdaPv(p);
}

void __wrap__ZdlPvm(void *p, size_t size) {
    alloc_fault::untrack(p);
    __real__ZdlPvm(p, size);
}

void __wrap__ZdaPvm(void *p, size_t size) {
    alloc_fault::untrack(p);
    __real__ZdaPvm(p, size);
}
} // extern "C"

namespace {

// A mono 16-bit WAV file of `frames` samples of a ramp.
std::string wav_bytes(uint32_t frames) {
    std::vector<int16_t> ramp(frames);
    for (uint32_t i = 0; i < frames; ++i)
        ramp[i] = static_cast<int16_t>(i & 0x7fff);
    return test_util::wav_bytes(ramp);
}

// Standard error goes to a pipe while `fn` runs. Unlike a capture file, a pipe is no
// regular file, so a file size limit does not touch it, and nothing is allocated while
// `fn` runs. The pipe holds 1 MiB; anything beyond is dropped, never waited for.
std::string pipe_stderr(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = test_util::read_fd(fds[0]);
    close(fds[0]);
    return text;
}

struct AllocCase {
    const char *call;
    // Runs the call once, returns its result; `fail` is the allocation to fail (0: none).
    std::function<int(long fail)> run;
    const char *message; // in the log of a failed run; null: the call stays silent
    // After a failed run: the call's effects are undone (no file, outputs untouched...).
    std::function<void()> check_after_failure;
};

class AllocationFaults : public testing::Test {
  protected:
    void TearDown() override { tts_cleanup(); }

    // Counts the call's own allocations, then fails each in turn.
    void fail_each(const AllocCase &c) {
        SCOPED_TRACE(c.call);
        int rc = -1;
        long total = 0;
        std::string log = capture_stderr([&] {
            alloc_fault::Armed armed(0);
            rc = c.run(0);
            total = alloc_fault::seen;
        });
        ASSERT_EQ(rc, 0) << log;
        // None would mean the wrappers see nothing of the library, and test nothing.
        ASSERT_GT(total, 0) << "no allocation of " << c.call << " went through the wrappers";
        std::printf("%s: %ld allocations of its own, each failed in turn\n", c.call, total);

        for (long k = 1; k <= total; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total));
            size_t outstanding = 0;
            bool overflowed = false;
            log = capture_stderr([&] {
                alloc_fault::Armed armed(k);
                rc = c.run(k);
                outstanding = alloc_fault::live_count;
                overflowed = alloc_fault::overflowed;
            });
            EXPECT_EQ(rc, -1) << log;
            EXPECT_EQ(outstanding, 0u) << "blocks of ours left after the failure";
            EXPECT_FALSE(overflowed);
            if (c.message == nullptr) {
                EXPECT_EQ(log, "");
            } else {
                EXPECT_NE(log.find(c.message), std::string::npos) << log;
            }
            c.check_after_failure();
        }
        // Nothing was damaged on the way: the same call succeeds again.
        log = capture_stderr([&] { rc = c.run(0); });
        EXPECT_EQ(rc, 0) << log;
    }

    TempDir dir_;
};

TEST_F(AllocationFaults, ConfigurationReaderStaysSilentAndKeepsTheDefaults) {
    const std::string path = voice_path("single.onnx.json");
    static voice_config cfg;
    fail_each({"parse_model_config",
               [&](long) { return parse_model_config(path.c_str(), &cfg); },
               nullptr,
               [&] {
                   EXPECT_STREQ(cfg.voice, "en-us");
                   EXPECT_EQ(cfg.sample_rate, 22050);
                   EXPECT_EQ(cfg.num_phonemes, 0);
               }});
}

TEST_F(AllocationFaults, LoadFailsBeforeTheDependencies) {
    const std::string model = voice_path("single.onnx");
    const std::string config = voice_path("single.onnx.json");
    fail_each({"tts_load_model",
               [&](long) {
                   const int rc = tts_load_model(model.c_str(), nullptr, nullptr);
                   if (rc == 0)
                       tts_cleanup();
                   return rc;
               },
               "Failed to parse model config: ",
               [&] {
                   const std::string log = capture_stderr([] { tts_to_file("Hi.", "/nonexistent/x.wav", -1, 1.0f); });
                   EXPECT_EQ(log, "No model loaded\n");
               }});
}

TEST_F(AllocationFaults, SynthesisWritesNothing) {
    ASSERT_TRUE(test_util::load_test_voice("single"));
    const std::string out = dir_.file("out.wav");
    fail_each({"tts_to_file",
               [&](long) {
                   std::remove(out.c_str());
                   return tts_to_file("Hello there.", out.c_str(), -1, 1.0f);
               },
               "Out of memory",
               [&] { EXPECT_FALSE(file_exists(out)); }});
    EXPECT_TRUE(complete_wav(out));
}

TEST_F(AllocationFaults, WavReaderStaysSilentAndHandsNothingBack) {
    // More frames than the reader's first array holds, so that it grows too.
    const std::string path = dir_.file("long.wav");
    write_file(path, wav_bytes(100000));
    float *samples = nullptr;
    size_t count = 0;
    int rate = 0;
    fail_each({"wav_read_float",
               [&](long fail) {
                   float *got = nullptr;
                   const int rc = wav_read_float(path.c_str(), &got, &count, &rate);
                   if (rc == 0)
                       std::free(got);
                   samples = fail == 0 ? nullptr : got;
                   return rc;
               },
               nullptr,
               [&] { EXPECT_EQ(samples, nullptr); }});
}

// The WAV writer allocates nothing of its own (its FILE comes from the C library), so its
// faults are the output faults below.

// --- Outputs that cannot be written ------------------------------------------------------

class OutputFaults : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test_util::load_test_voice("single")); }
    void TearDown() override { tts_cleanup(); }

    int speak(const std::string &path, std::string *log) {
        int rc = -1;
        *log = pipe_stderr([&] { rc = tts_to_file(kText, path.c_str(), -1, 1.0f); });
        return rc;
    }

    // Long enough for a file of several of the writer's buffers.
    static constexpr const char *kText =
        "The quick brown fox jumps over the lazy dog, and then it runs all the way back home "
        "again, where it sleeps until the morning sun comes up over the hills.";
    TempDir dir_;
};

TEST_F(OutputFaults, UnwritablePlacesFailWithTheirReason) {
    const std::string regular = dir_.file("regular");
    write_file(regular, "a regular file, not a directory\n");
    const std::string link = dir_.file("full.wav");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    const std::string proc_version = read_file("/proc/version");

    struct Case {
        std::string path;
        const char *message;
    };
    const Case cases[] = {
        // Root may write anywhere by permission; these fail all the same.
        {"/dev/full", "Failed to write WAV file: /dev/full (No space left on device)\n"},
        {link, "Failed to write WAV file: "},
        {"/proc/version", "Failed to write WAV file: /proc/version ("},
        {regular + "/out.wav", "Cannot create WAV file: "},
        {dir_.path(), "Cannot create WAV file: "},
        {"", "Cannot create WAV file: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string log;
        EXPECT_EQ(speak(c.path, &log), -1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("Wrote "), std::string::npos) << log;
    }
    // Nothing that is not the writer's own file was removed or changed.
    struct stat st {};
    EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(regular), "a regular file, not a directory\n");
    EXPECT_EQ(read_file("/proc/version"), proc_version);
}

// A file size limit stops the writer at any byte, as a full disk does; it holds for root.
// Each cut leaves no file behind, and the limit that fits the file lets it through.
TEST_F(OutputFaults, WritesCutByAFileSizeLimitLeaveNoFile) {
    const std::string out = dir_.file("limited.wav");
    std::string log;
    ASSERT_EQ(speak(out, &log), 0) << log;
    const std::string whole = read_file(out);
    ASSERT_TRUE(complete_wav(out));
    ASSERT_GT(whole.size(), 3 * 8192u);
    ASSERT_EQ(std::remove(out.c_str()), 0);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t size = whole.size();
    for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{43}, rlim_t{44}, rlim_t{45}, rlim_t{8192},
                         rlim_t{8193}, size / 2, size - 1, size}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size));
        struct rlimit lim = saved;
        lim.rlim_cur = limit;
        int rc = 0;
        log = pipe_stderr([&] {
            if (setrlimit(RLIMIT_FSIZE, &lim) == 0)
                rc = tts_to_file(kText, out.c_str(), -1, 1.0f);
            setrlimit(RLIMIT_FSIZE, &saved);
        });
        if (limit == size) {
            EXPECT_EQ(rc, 0) << log;
            EXPECT_EQ(read_file(out), whole);
            continue;
        }
        EXPECT_EQ(rc, -1) << log;
        EXPECT_NE(log.find("Failed to write WAV file: " + out + " (File too large)\n"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Wrote "), std::string::npos) << log;
        EXPECT_FALSE(file_exists(out));
    }
    std::signal(SIGXFSZ, saved_handler);
}

// --- ONNX Runtime calls that fail ----------------------------------------------------------

namespace ort_fault {

const OrtApi *real = nullptr;
OrtApi table;

// The engine's calls that return a status, by index; the n-th call of one of them fails.
const char *const kNames[] = {
    "CreateEnv", "CreateSessionOptions", "SetSessionGraphOptimizationLevel", "DisableCpuMemArena",
    "DisableMemPattern", "DisableProfiling", "CreateSession", "CreateCpuMemoryInfo",
    "CreateTensorWithDataAsOrtValue", "Run", "GetTensorMutableData", "GetTensorTypeAndShape",
    "GetTensorElementType", "GetDimensionsCount", "GetDimensions", "GetTensorShapeElementCount",
};
constexpr int kCount = sizeof kNames / sizeof kNames[0];
long calls[kCount];
int fail_index = -1;
long fail_at = 0;

// Objects that exist: made by a call through the table and not yet released through it.
struct Live {
    long envs, options, sessions, memory_infos, values, shape_infos, statuses;
};
Live live;

void note_created(OrtEnv **p) { live.envs += *p != nullptr; }
void note_created(OrtSessionOptions **p) { live.options += *p != nullptr; }
void note_created(OrtSession **p) { live.sessions += *p != nullptr; }
void note_created(OrtMemoryInfo **p) { live.memory_infos += *p != nullptr; }
void note_created(OrtValue **p) { live.values += *p != nullptr; } // Run's single output too
void note_created(OrtTensorTypeAndShapeInfo **p) { live.shape_infos += *p != nullptr; }
template <typename T> void note_created(T) {}

template <typename C, typename T> T member_type(T C::*);

template <int I, auto Member, typename F = decltype(member_type(Member))> struct Stub;
template <int I, auto Member, typename... Args>
struct Stub<I, Member, OrtStatus *(*)(Args...) noexcept> {
    static OrtStatus *call(Args... args) noexcept {
        OrtStatus *status = nullptr;
        if (++calls[I] == fail_at && fail_index == I) {
            char message[128];
            std::snprintf(message, sizeof message, "injected failure of %s", kNames[I]);
            status = real->CreateStatus(ORT_FAIL, message);
        } else {
            status = (real->*Member)(args...);
            if (status == nullptr)
                note_created(std::get<sizeof...(Args) - 1>(std::tie(args...)));
        }
        live.statuses += status != nullptr;
        return status;
    }
};

template <typename T, long Live::*Count, void (*OrtApi::*Member)(T *)> void release(T *p) {
    if (p != nullptr)
        --(live.*Count);
    (real->*Member)(p);
}

#define BRIMLARK_STUB(I, NAME) table.NAME = &Stub<I, &OrtApi::NAME>::call
#define BRIMLARK_RELEASE(TYPE, COUNT) \
    table.Release##TYPE = &release<Ort##TYPE, &Live::COUNT, &OrtApi::Release##TYPE>

const OrtApi *faulty_api(uint32_t version) {
    real = OrtGetApiBase()->GetApi(version);
    if (real == nullptr)
        return nullptr;
    table = *real;
    BRIMLARK_STUB(0, CreateEnv);
    BRIMLARK_STUB(1, CreateSessionOptions);
    BRIMLARK_STUB(2, SetSessionGraphOptimizationLevel);
    BRIMLARK_STUB(3, DisableCpuMemArena);
    BRIMLARK_STUB(4, DisableMemPattern);
    BRIMLARK_STUB(5, DisableProfiling);
    BRIMLARK_STUB(6, CreateSession);
    BRIMLARK_STUB(7, CreateCpuMemoryInfo);
    BRIMLARK_STUB(8, CreateTensorWithDataAsOrtValue);
    BRIMLARK_STUB(9, Run);
    BRIMLARK_STUB(10, GetTensorMutableData);
    BRIMLARK_STUB(11, GetTensorTypeAndShape);
    BRIMLARK_STUB(12, GetTensorElementType);
    BRIMLARK_STUB(13, GetDimensionsCount);
    BRIMLARK_STUB(14, GetDimensions);
    BRIMLARK_STUB(15, GetTensorShapeElementCount);
    BRIMLARK_RELEASE(Env, envs);
    BRIMLARK_RELEASE(SessionOptions, options);
    BRIMLARK_RELEASE(Session, sessions);
    BRIMLARK_RELEASE(MemoryInfo, memory_infos);
    BRIMLARK_RELEASE(Value, values);
    BRIMLARK_RELEASE(TensorTypeAndShapeInfo, shape_infos);
    BRIMLARK_RELEASE(Status, statuses);
    return &table;
}

const OrtApi *no_api(uint32_t) { return nullptr; }

void reset(int index, long at) {
    for (long &c : calls)
        c = 0;
    fail_index = index;
    fail_at = at;
}

std::string describe(const Live &l) {
    return "envs " + std::to_string(l.envs) + ", options " + std::to_string(l.options) + ", sessions " +
           std::to_string(l.sessions) + ", memory infos " + std::to_string(l.memory_infos) + ", values " +
           std::to_string(l.values) + ", shape infos " + std::to_string(l.shape_infos) + ", statuses " +
           std::to_string(l.statuses);
}

} // namespace ort_fault

class RuntimeFaults : public testing::Test {
  protected:
    void SetUp() override {
        ort_fault::live = {};
        ort_fault::reset(-1, 0);
        voice_set_api_source(ort_fault::faulty_api);
    }
    void TearDown() override {
        tts_cleanup();
        voice_set_api_source(nullptr);
    }

    // Loads the multi-speaker voice and speaks with a speaker, so that every tensor the
    // engine makes is made; then releases the voice. Returns where it failed.
    enum Stage { loaded_and_spoke, failed_at_load, failed_at_speak };
    // Blocks of ours that a cycle left allocated (the voice holds some while it is loaded)
    // are counted in outstanding_ once it is over.
    Stage cycle(const std::string &out, std::string *log) {
        const std::string model = voice_path("multi.onnx");
        int rc = -1;
        *log = capture_stderr([&] {
            alloc_fault::Armed armed(0);
            rc = tts_load_model(model.c_str(), nullptr, nullptr);
        });
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            outstanding_ += alloc_fault::live_count; // a failed load leaves nothing
            tts_cleanup();
            return failed_at_load;
        }
        std::string spoke = capture_stderr([&] {
            alloc_fault::Armed armed(0, false);
            rc = tts_to_file("Hello there.", out.c_str(), 2, 1.0f);
        });
        *log += spoke;
        tts_cleanup();
        outstanding_ += alloc_fault::live_count;
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            return failed_at_speak;
        }
        return loaded_and_spoke;
    }

    TempDir dir_;
    size_t outstanding_ = 0;
};

TEST_F(RuntimeFaults, EachCallFailsInTurn) {
    using ort_fault::kNames;
    // Where a failure of each call shows: the four session settings are ignored by design.
    const Stage expected[ort_fault::kCount] = {
        failed_at_load,   failed_at_load,   loaded_and_spoke, loaded_and_spoke,
        loaded_and_spoke, loaded_and_spoke, failed_at_load,   failed_at_load,
        failed_at_speak,  failed_at_speak,  failed_at_speak,  failed_at_speak,
        failed_at_speak,  failed_at_speak,  failed_at_speak,  failed_at_speak,
    };
    const std::string out = dir_.file("out.wav");
    std::string log;
    ASSERT_EQ(cycle(out, &log), loaded_and_spoke) << log;
    long total[ort_fault::kCount];
    std::copy(std::begin(ort_fault::calls), std::end(ort_fault::calls), total);
    ASSERT_EQ(std::remove(out.c_str()), 0);

    int injected = 0;
    for (int f = 0; f < ort_fault::kCount; ++f) {
        SCOPED_TRACE(kNames[f]);
        // Every call is made at least once, or this table has gone stale.
        EXPECT_GT(total[f], 0);
        for (long k = 1; k <= total[f]; ++k) {
            SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(total[f]));
            ort_fault::reset(f, k);
            const Stage got = cycle(out, &log);
            ++injected;
            EXPECT_EQ(got, expected[f]) << log;
            const std::string line = std::string("ONNX Runtime error: injected failure of ") + kNames[f] + "\n";
            if (expected[f] == loaded_and_spoke) {
                EXPECT_EQ(log.find("ONNX Runtime error: "), std::string::npos) << log;
                EXPECT_TRUE(complete_wav(out)) << log;
            } else {
                EXPECT_NE(log.find(line), std::string::npos) << log;
                EXPECT_EQ(log.find("Wrote "), std::string::npos) << log;
                EXPECT_FALSE(file_exists(out));
            }
            std::remove(out.c_str());
            // Every object made through the table was released through it, statuses too,
            // and every block of ours was freed.
            EXPECT_EQ(ort_fault::describe(ort_fault::live), ort_fault::describe({}));
            EXPECT_EQ(outstanding_, 0u);
            outstanding_ = 0;
        }
    }
    std::printf("%d runtime call failures injected over %d functions\n", injected, ort_fault::kCount);
}

// A failed load leaves nothing behind.
TEST_F(RuntimeFaults, AFailedLoadReleasesWhatItMade) {
    const std::string model = voice_path("single.onnx");
    ort_fault::reset(6, 1); // CreateSession fails after the environment and options exist
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), -1); });
    EXPECT_NE(log.find("ONNX Runtime error: injected failure of CreateSession\n"), std::string::npos) << log;
    EXPECT_EQ(ort_fault::describe(ort_fault::live), ort_fault::describe({}));

    ort_fault::reset(-1, 0);
    log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), 0); });
    EXPECT_EQ(ort_fault::describe(ort_fault::live),
              ort_fault::describe({1, 1, 1, 1, 0, 0, 0})) << log;
    tts_cleanup();
    EXPECT_EQ(ort_fault::describe(ort_fault::live), ort_fault::describe({}));
}

TEST_F(RuntimeFaults, NoApiTable) {
    const std::string model = voice_path("single.onnx");
    // A failed load, then a load that finds no table: neither leaves anything.
    ort_fault::reset(6, 1);
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), -1); });
    voice_set_api_source(ort_fault::no_api);
    log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), -1); });
    EXPECT_NE(log.find("Failed to get ONNX Runtime API\n"), std::string::npos) << log;
    EXPECT_EQ(ort_fault::describe(ort_fault::live), ort_fault::describe({}));
    log = capture_stderr([] { EXPECT_EQ(tts_to_file("Hi.", "/nonexistent/x.wav", -1, 1.0f), -1); });
    EXPECT_EQ(log, "No model loaded\n");
    tts_cleanup();
    tts_cleanup();

    voice_set_api_source(nullptr);
    ASSERT_TRUE(test_util::load_test_voice("single"));
}

// --- A hundred cycles ----------------------------------------------------------------------

TEST(Leaks, HundredLoadSpeakCleanupCycles) {
    constexpr int kCycles = 100;
    TempDir dir;
    const std::string out = dir.file("cycle.wav");
    ort_fault::live = {};
    ort_fault::reset(-1, 0);
    voice_set_api_source(ort_fault::faulty_api);

    long allocations = 0;
    size_t outstanding = 0;
    bool overflowed = false;
    int failures = 0;
    const std::string single = voice_path("single.onnx");
    const std::string multi_speaker = voice_path("multi.onnx");
    // Nothing of this test's own is allocated inside the loop.
    const std::string log = pipe_stderr([&] {
        alloc_fault::Armed armed(0);
        for (int i = 0; i < kCycles; ++i) {
            const bool multi = i % 2 == 1;
            const std::string &model = multi ? multi_speaker : single;
            if (tts_load_model(model.c_str(), nullptr, nullptr) != 0 ||
                tts_to_file("Hello there.", out.c_str(), multi ? 1 : -1, 1.0f) != 0)
                ++failures;
            tts_cleanup();
        }
        allocations = alloc_fault::seen;
        outstanding = alloc_fault::live_count;
        overflowed = alloc_fault::overflowed;
    });
    voice_set_api_source(nullptr);
    EXPECT_EQ(failures, 0) << log.substr(0, 4000);
    EXPECT_TRUE(complete_wav(out));
    EXPECT_FALSE(overflowed);
    EXPECT_EQ(outstanding, 0u) << "blocks of ours still allocated after the cycles";
    EXPECT_EQ(ort_fault::describe(ort_fault::live), ort_fault::describe({}));
    std::printf("%d cycles: %ld allocations of ours, %zu outstanding; runtime objects left: %s\n",
                kCycles, allocations, outstanding, ort_fault::describe(ort_fault::live).c_str());
#ifdef BRIMLARK_LSAN
    // The whole heap, the runtime's and eSpeak NG's included: nothing unreachable.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

} // namespace
