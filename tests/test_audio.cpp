// SPDX-License-Identifier: GPL-3.0-or-later
// WAV files: the mono 16-bit writer and the float reader, checked against sox where it helps.
#include "audio.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using test_util::capture_stderr;
using test_util::file_exists;
using test_util::header_fields;
using test_util::le16;
using test_util::le32;
using test_util::pcm16;
using test_util::read_file;
using test_util::run_output;
using test_util::TempDir;
using test_util::u32;
using test_util::wav_bytes;
using test_util::write_file;

namespace {

// --- Bytes --------------------------------------------------------------------------------

// The 16-bit little-endian values in bytes [from, from + 2 * n) of b.
std::vector<int> values_at(const std::string &b, size_t from, size_t n) {
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) {
        const int v = static_cast<int>(le16(b, from + 2 * i));
        // Two's complement is undone by hand: 32767 stays as it is, 32768 becomes -32768 and 65535
        // becomes -1.
        out.push_back(v >= 32768 ? v - 65536 : v);
    }
    return out;
}

// Replaces the first %s only and returns text without one unchanged, so a table of expected errors
// can mix messages that name the path with ones that don't, such as "Unsupported bits per sample:
// 8".
std::string replace_path(std::string text, const std::string &path) {
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

// --- Calling the reader -------------------------------------------------------------------

constexpr size_t UNTOUCHED_COUNT = 987654321;
// Both values are stored in the outputs before a call, so an output the reader left alone can be
// told from one it set. No case here expects either number as a real result.
constexpr int UNTOUCHED_RATE = -12345;

// What a single call of the reader did. samples is a copy, so there is nothing to free, and it
// stays empty when the call fails; count and rate hold whatever the reader left in them.
struct read_result {
    int rc = 0;
    std::vector<float> samples;
    size_t count = UNTOUCHED_COUNT;
    int rate = UNTOUCHED_RATE;
    bool samples_set = false; // *out_samples was written
    size_t allocated = 0;     // usable size of the array handed back, in bytes
    std::string err;
};

// Points the reader's output at a local float first, so that any change of the pointer can be seen
// afterwards. On success it takes over the returned array, copies and measures it, then frees it,
// which keeps ownership out of the tests.
read_result read_wav(const std::string &path) {
    read_result r;
    float sentinel = 0;
    float *samples = &sentinel;
    r.err = capture_stderr(
        [&] { r.rc = wav_read_float(path.c_str(), &samples, &r.count, &r.rate); });
    r.samples_set = samples != &sentinel;
    // Both conditions matter: after a failure the array is not looked at, and the sentinel lives
    // on the stack, so its address must not reach free().
    if (r.rc == 0 && r.samples_set) {
        r.samples.assign(samples, samples + r.count);
        // The size has to be asked for while the block is still allocated. It is at least what was
        // requested and may be a little more, so tests compare it with an upper bound and not with
        // an exact number.
        r.allocated = malloc_usable_size(samples);
        std::free(samples);
    }
    return r;
}

// The divisor is a power of two and a 16-bit value fits in a float's mantissa, so each quotient is
// exact and the tests can compare vectors with ==. For example, -32768 gives -1.0 and 16384 gives
// 0.5.
std::vector<float> as_floats(const std::vector<int> &values) {
    std::vector<float> out;
    for (int v : values)
        out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

// --- sox ----------------------------------------------------------------------------------

std::string quoted(const std::string &path) { return test_util::shell_quoted(path); }

std::string soxi(const std::string &flag, const std::string &path) {
    return test_util::soxi_field(flag, path);
}

// Channel 1 of a file as sox decodes it, as 16-bit values.
std::vector<int> sox_left_channel(const std::string &path) {
    // -D turns dithering off, which would otherwise be free to alter low bits and break exact
    // comparisons. -L fixes the byte order that values_at expects, and remix 1 keeps the first
    // channel only.
    const std::string raw =
        run_output("sox -D " + quoted(path) + " -t raw -e signed-integer -b 16 -L - remix 1");
    return values_at(raw, 0, raw.size() / 2);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would carry on. The do/while makes it a single
// statement that needs its semicolon.
#define REQUIRE_SOX()                                                                     \
    do {                                                                                  \
        if (!test_util::have_program("sox"))                                              \
            GTEST_SKIP() << "sox is not installed";                                       \
    } while (0)

// --- A write under a file size limit, in a child process ----------------------------------

// The limit makes write() fail with EFBIG past `limit` bytes: a short write on a regular
// file, as on a full disk. The child exits with 0 when wav_write succeeded, 1 when it failed.
test_util::child_result wav_write_with_size_limit(const std::string &path,
                                                  const std::vector<int16_t> &s, rlim_t limit) {
    // The size limit and the signal setting hold for a whole process, so they are changed in a
    // child; the test process must still write its own files afterwards.
    return test_util::in_child([&] {
        // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets
        // write() return EFBIG, which is the error path under test.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        return wav_write(path.c_str(), s.data(), s.size(), 22050) == 0 ? 0 : 1;
    });
}

} // namespace

// --- Writer -------------------------------------------------------------------------------

TEST(WavWrite, WritesTheCanonicalHeaderAndReadsBack) {
    // 7919 is odd, so its multiples modulo 65536 don't repeat within 22050 steps: the samples are
    // all different and spread over the 16-bit range. They begin -32768, -24849, -16930, so a lost
    // or swapped sample shows.
    std::vector<int> second;
    for (int i = 0; i < 22050; ++i)
        second.push_back((i * 7919) % 65536 - 32768);
    // The last case is the largest int. Its byte rate, 2 * 2147483647 = 4294967294, still fits in
    // the 32-bit header field.
    const struct {
        const char *name;
        std::vector<int> samples;
        int rate;
    } cases[] = {
        {"zero samples", {}, 22050},
        {"one second at 22050 Hz", second, 22050},
        {"extreme values", {-32768, 32767, 0, -1, 1, 16384, -16384}, 16000},
        {"largest rate", {5}, 2147483647},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("out.wav");
        std::vector<int16_t> s(c.samples.begin(), c.samples.end());
        int rc = -1;
        const std::string err = capture_stderr([&] {
            // With no samples the pointer is null on purpose: null must be accepted when the count
            // is 0, while a null pointer with a count of 3 is refused in a later test.
            rc = wav_write(path.c_str(), s.empty() ? nullptr : s.data(), s.size(), c.rate);
        });
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(err, "");

        const std::string b = read_file(path);
        const uint32_t data_size = static_cast<uint32_t>(2 * s.size());
        // An ASSERT, because the checks below read at fixed offsets and need the 44 header bytes
        // to be there. One second at 22050 Hz makes 44100 data bytes and a file of 44144.
        ASSERT_EQ(b.size(), 44 + data_size);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // The RIFF size counts what follows its own field, so it is the file size less 8: 44 - 8 =
        // 36 header bytes plus the data.
        EXPECT_EQ(le32(b, 4), 36 + data_size);
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(le16(b, 20), 1u);
        EXPECT_EQ(le16(b, 22), 1u);
        EXPECT_EQ(le32(b, 24), static_cast<uint32_t>(c.rate));
        // The rate is cast before anything else happens to it, since doubling 2147483647 as an int
        // would overflow.
        EXPECT_EQ(le32(b, 28), 2 * static_cast<uint32_t>(c.rate));
        EXPECT_EQ(le16(b, 32), 2u);
        EXPECT_EQ(le16(b, 34), 16u);
        EXPECT_EQ(b.substr(36, 4), "data");
        EXPECT_EQ(le32(b, 40), data_size);
        // The payload is compared with bytes packed by the test helper and not by the writer, so
        // an error shared by writer and reader can't cancel out in the round trip below.
        EXPECT_EQ(b.substr(44), pcm16(c.samples));

        const read_result r = read_wav(path);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.samples, as_floats(c.samples));
    }
}

TEST(WavWrite, ExtremeValuesAreLittleEndianAndReadAsFullScale) {
    TempDir dir;
    const std::string path = dir.file("x.wav");
    const int16_t s[] = {-32768, 32767, 16384};
    ASSERT_EQ(wav_write(path.c_str(), s, 3, 22050), 0);
    // The length 6 is given because the literal starts with a zero byte; a plain C string would
    // end there and compare as empty. -32768 is 0x8000, stored as 00 80, and 16384 is 0x4000,
    // stored as 00 40.
    EXPECT_EQ(read_file(path).substr(44), std::string("\x00\x80\xff\x7f\x00\x40", 6));
    const read_result r = read_wav(path);
    ASSERT_EQ(r.rc, 0);
    // Both signs are divided by 32768, so the largest positive sample lands just below 1.0 while
    // the smallest reaches -1.0 exactly.
    EXPECT_EQ(r.samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f}));
}

TEST(WavWrite, ReplacesALongerExistingFile) {
    TempDir dir;
    const std::string path = dir.file("x.wav");
    write_file(path, std::string(1000, 'x'));
    const int16_t s[] = {1, 2, 3};
    ASSERT_EQ(wav_write(path.c_str(), s, 3, 22050), 0);
    // 44 header bytes plus 3 samples of 2 bytes. If old content stayed behind the new, the size
    // would still be 1000.
    EXPECT_EQ(read_file(path).size(), 50u);
}

TEST(WavWrite, FilesAreAcceptedBySox) {
    REQUIRE_SOX();
    // The counts cover an empty file, a full second, an odd number of samples and a tiny file,
    // each at a rate that sox must report back unchanged.
    const struct {
        size_t count;
        int rate;
    } cases[] = {{0, 22050}, {22050, 22050}, {1001, 16000}, {3, 48000}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " at " + std::to_string(c.rate));
        std::vector<int> values;
        for (size_t i = 0; i < c.count; ++i)
            values.push_back(static_cast<int>((i * 40503) % 65536) - 32768);
        std::vector<int16_t> s(values.begin(), values.end());
        const std::string path = dir.file("sox.wav");
        ASSERT_EQ(wav_write(path.c_str(), s.data(), s.size(), c.rate), 0);

        EXPECT_EQ(soxi("-t", path), "wav");
        EXPECT_EQ(soxi("-r", path), std::to_string(c.rate));
        EXPECT_EQ(soxi("-s", path), std::to_string(c.count));
        EXPECT_EQ(soxi("-c", path), "1");
        EXPECT_EQ(soxi("-b", path), "16");
        EXPECT_EQ(soxi("-e", path), "Signed Integer PCM");
        // sox decodes the samples without any help from wav_read_float, so this checks the writer
        // on its own.
        EXPECT_EQ(sox_left_channel(path), values);
    }
}

TEST(WavWrite, RefusesBadArgumentsAndLeavesTheFileAsItWas) {
    const int16_t s[4] = {1, 2, 3, 4};
    // (4294967295 - 36) / 2 is 2147483629, the largest count that fits. One more gives a RIFF size
    // of 36 + 4294967260 = 4294967296, which is just past 32 bits.
    const size_t too_many = (UINT32_MAX - 36) / 2 + 1; // data size no longer fits in 32 bits
    // s holds four samples, so the two huge counts have to be refused before any sample is read.
    // SIZE_MAX doubled wraps around in size_t, which is why a limit on the count itself is needed
    // and not just one on the product.
    const struct {
        const char *name;
        bool null_path;
        bool null_samples;
        size_t count;
        int rate;
        std::string err;
    } cases[] = {
        {"null path", true, false, 4, 22050, "wav_write: path is null\n"},
        {"null samples", false, true, 3, 22050, "wav_write: samples is null but count is 3\n"},
        {"data size over 32 bits", false, false, too_many, 22050,
         "wav_write: 2147483630 samples do not fit in a WAV file (at most 2147483629)\n"},
        {"count times 2 wraps", false, false, SIZE_MAX, 22050,
         "wav_write: " + std::to_string(SIZE_MAX) +
             " samples do not fit in a WAV file (at most 2147483629)\n"},
        {"zero sample rate", false, false, 4, 0, "wav_write: invalid sample rate 0\n"},
        {"negative sample rate", false, false, 4, -22050,
         "wav_write: invalid sample rate -22050\n"},
    };
    TempDir dir;
    const std::string path = dir.file("keep.wav");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so damage done by one case can't be blamed on the next.
        write_file(path, "an earlier take");
        // Starts at the success value, so the -1 checked below must come from the call.
        int rc = 0;
        const std::string err = capture_stderr([&] {
            rc = wav_write(c.null_path ? nullptr : path.c_str(), c.null_samples ? nullptr : s,
                           c.count, c.rate);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(read_file(path), "an earlier take");
    }
}

TEST(WavWrite, CannotCreateNamesThePath) {
    TempDir dir;
    // The parent directories don't exist, so the failure comes when the file is created. That has
    // its own message, different from the "Failed to write" of a file that was opened.
    const std::string path = dir.file("no/such/dir/x.wav");
    const int16_t s[] = {1};
    int rc = 0;
    const std::string err = capture_stderr([&] { rc = wav_write(path.c_str(), s, 1, 22050); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "Cannot create WAV file: " + path + "\n");
}

// Regression: a full disk used to be reported as success.
TEST(WavWrite, DiskFullFailsAndLeavesTheDeviceAlone) {
    struct stat st {};
    // The path must be a character device. An ordinary file of that name would simply take the
    // data, and the expected error would not come.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "no /dev/full";
    const std::vector<int16_t> s(100000, 7);
    // With count 0 there are just the 44 header bytes to write. If output is buffered, such a
    // small write fails only when it is flushed or closed, so that result has to be checked too.
    for (size_t count : {size_t{0}, s.size()}) {
        SCOPED_TRACE("count " + std::to_string(count));
        int rc = 0;
        const std::string err =
            capture_stderr([&] { rc = wav_write("/dev/full", s.data(), count, 22050); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "Failed to write WAV file: /dev/full (No space left on device)\n");
        // A writer that renames a finished file over its target, or deletes the target after a
        // failure, would remove the device node when run with enough rights. The node must still
        // be a character device afterwards.
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Regression: a short write used to leave a file whose header claims samples it lacks, and
// then destroyed the previous file of that name.
TEST(WavWrite, ShortWriteKeepsThePreviousFile) {
    const std::vector<int16_t> s(4000, 1234); // 8044 bytes
    const std::string previous(20000, 'x');
    // The values also index the list of expected directory contents at the end of the test, so
    // their order must match it.
    enum setup { NEW_FILE, EXISTING_FILE, SYMLINK_TO_FILE };
    // A limit of 20 stops inside the 44-byte header. A limit of 1000 lets through the header and
    // 956 data bytes, or 478 of the 4000 samples. The last limit, 1048576, is above the full 8044
    // bytes and shows that the child can succeed.
    const struct {
        const char *name;
        setup how;
        rlim_t limit;
        int status; // the child's: 0 written, 1 refused
    } cases[] = {
        {"header cut", NEW_FILE, 20, 1},
        {"samples cut", NEW_FILE, 1000, 1},
        {"samples cut over an existing file", EXISTING_FILE, 1000, 1},
        {"samples cut through a symbolic link", SYMLINK_TO_FILE, 1000, 1},
        {"limit above the file size", NEW_FILE, 1 << 20, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because its whole listing is compared at the end.
        TempDir dir;
        const std::string path = dir.file("x.wav");
        const std::string target = dir.file("target.wav");
        if (c.how == EXISTING_FILE)
            write_file(path, previous);
        if (c.how == SYMLINK_TO_FILE) {
            write_file(target, previous);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        const test_util::child_result r = wav_write_with_size_limit(path, s, c.limit);
        // Stops here if the child's result is wrong, since the checks below depend on whether the
        // write went through.
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(path).size(), 8044u);
            continue;
        }
        EXPECT_EQ(r.err, "Failed to write WAV file: " + path + " (File too large)\n");
        struct stat st {};
        if (c.how == SYMLINK_TO_FILE) {
            // lstat looks at the link itself where stat would follow it. The link must still be a
            // link, not replaced by a regular file, and its target must keep its old content.
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(read_file(target), previous);
        } else if (c.how == EXISTING_FILE) {
            EXPECT_EQ(read_file(path), previous);
        } else {
            EXPECT_FALSE(file_exists(path));
        }
        // Nothing else is left in the directory: the temporary file went with the failure.
        const char *left[] = {"", "x.wav\n", "target.wav\nx.wav\n"};
        // -A lists names that begin with a dot as well, so a hidden temporary file would show up
        // here. ls sorts its output, which puts target.wav before x.wav.
        EXPECT_EQ(run_output("ls -A '" + dir.path() + "'"), left[c.how]);
    }
}

// --- Reader: damaged and unsupported headers ----------------------------------------------

TEST(WavRead, RefusesDamagedHeaders) {
    // Starts from a valid header, applies a single change and appends the same two samples each
    // time. The payload therefore stays at 4 bytes even when a case makes the header claim 100 or
    // 300.
    const auto with = [](auto change) {
        header_fields h;
        h.data_size = 4;
        change(h);
        return wav_bytes(h, pcm16({1, 2}));
    };
    // The unchanged file. Cut to 43 bytes it is one short of a full header.
    const std::string canonical = with([](header_fields &) {});
    // Seven bits stands with the zero divisors because 7 / 8 is 0 in whole bytes, which would make
    // a frame 0 bytes long and leave nothing to divide the data size by.
    const struct {
        const char *name;
        std::string bytes;
        std::string err; // %s stands for the path
        bool stores_rate_and_count;
        int rate;
        size_t count;
    } cases[] = {
        // Shorter than a header
        {"empty file", "", "Failed to read WAV header: %s\n", false, 0, 0},
        {"43 bytes", canonical.substr(0, 43), "Failed to read WAV header: %s\n", false, 0, 0},
        // Not RIFF/WAVE
        {"RIFX", with([](header_fields &h) { h.riff = "RIFX"; }), "Not a WAV file: %s\n", false,
         0, 0},
        {"AVI", with([](header_fields &h) { h.wave = "AVI "; }), "Not a WAV file: %s\n", false,
         0, 0},
        {"text", std::string(60, 't'), "Not a WAV file: %s\n", false, 0, 0},
        // Not PCM
        {"float format", with([](header_fields &h) { h.format = 3; }),
         "Not PCM WAV: %s (format=3)\n", false, 0, 0},
        {"extensible format", with([](header_fields &h) { h.format = 0xFFFE; }),
         "Not PCM WAV: %s (format=65534)\n", false, 0, 0},
        // Zero divisors
        {"zero channels", with([](header_fields &h) { h.channels = 0; }),
         "Invalid WAV header: %s (channels=0, bits per sample=16)\n", false, 0, 0},
        {"zero bits", with([](header_fields &h) { h.bits = 0; }),
         "Invalid WAV header: %s (channels=1, bits per sample=0)\n", false, 0, 0},
        {"seven bits", with([](header_fields &h) { h.bits = 7; }),
         "Invalid WAV header: %s (channels=1, bits per sample=7)\n", false, 0, 0},
        // Not 16-bit: the rate and frame count are stored first
        {"8-bit stereo",
         with([](header_fields &h) {
             // 8 bits in 2 channels make a frame of 2 bytes, so 100 data bytes count as 50 frames.
             h.bits = 8;
             h.channels = 2;
             h.data_size = 100;
             h.sample_rate = 8000;
         }),
         "Unsupported bits per sample: 8\n", true, 8000, 50},
        {"12-bit", with([](header_fields &h) { h.bits = 12;
             // 12 / 8 rounds down to 1 byte per sample, so 10 data bytes are expected to count as
             // 10 frames.
             h.data_size = 10; }),
         "Unsupported bits per sample: 12\n", true, 22050, 10},
        {"24-bit", with([](header_fields &h) { h.bits = 24;
             // 3 bytes per frame: 300 / 3 = 100 frames.
             h.data_size = 300; }),
         "Unsupported bits per sample: 24\n", true, 22050, 100},
        {"32-bit stereo", with([](header_fields &h) { h.bits = 32;
             // 4 bytes in 2 channels make 8 bytes per frame: 64 / 8 = 8 frames.
             h.channels = 2;
             h.data_size = 64; }),
         "Unsupported bits per sample: 32\n", true, 22050, 8},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.wav");
        write_file(path, c.bytes);
        const read_result r = read_wav(path);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, replace_path(c.err, path));
        EXPECT_FALSE(r.samples_set);
        // The untouched values are expected wherever the header is refused outright. A caller can
        // thus tell an unsupported bit depth, where rate and count are known, from a file that
        // gave no usable header.
        EXPECT_EQ(r.rate, c.stores_rate_and_count ? c.rate : UNTOUCHED_RATE);
        EXPECT_EQ(r.count, c.stores_rate_and_count ? c.count : UNTOUCHED_COUNT);
    }
}

TEST(WavRead, RefusesPathsThatHoldNoFile) {
    TempDir dir;
    // Linux lets a directory be opened for reading and fails only on the read itself, so the
    // second case gets the header message and not the one about opening.
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {dir.file("missing.wav"), "Cannot open WAV file: %s\n"},
        {dir.path(), "Failed to read WAV header: %s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const read_result r = read_wav(c.path);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, replace_path(c.err, c.path));
        EXPECT_FALSE(r.samples_set);
        EXPECT_EQ(r.count, UNTOUCHED_COUNT);
        EXPECT_EQ(r.rate, UNTOUCHED_RATE);
    }
}

TEST(WavRead, RefusesNullArgumentsAndTouchesNothing) {
    TempDir dir;
    const std::string path = dir.file("ok.wav");
    const int16_t s[] = {1, 2};
    // The file is valid, so the null argument is the only reason left for the reader to refuse.
    ASSERT_EQ(wav_write(path.c_str(), s, 2, 22050), 0);
    // Each turn makes one of the four arguments null, in the order they are passed: path, samples,
    // count, rate.
    for (int null_arg = 0; null_arg < 4; ++null_arg) {
        SCOPED_TRACE("null argument " + std::to_string(null_arg));
        float sentinel = 0;
        float *samples = &sentinel;
        size_t count = UNTOUCHED_COUNT;
        int rate = UNTOUCHED_RATE;
        int rc = 0;
        const std::string err = capture_stderr([&] {
            rc = wav_read_float(null_arg == 0 ? nullptr : path.c_str(),
                                null_arg == 1 ? nullptr : &samples,
                                null_arg == 2 ? nullptr : &count, null_arg == 3 ? nullptr : &rate);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "wav_read_float: the path and the output pointers must not be null\n");
        // The outputs that were passed properly must stay as they were too: the arguments are
        // checked before anything is stored.
        EXPECT_EQ(samples, &sentinel);
        EXPECT_EQ(count, UNTOUCHED_COUNT);
        EXPECT_EQ(rate, UNTOUCHED_RATE);
    }
}

// --- Reader: what 16-bit PCM files hold ---------------------------------------------------

TEST(WavRead, ReadsTheLeftChannelOfWhatTheFileHolds) {
    // 11025 differs from the 22050 used by the other headers here, so the rate that comes back
    // must have been read from this file.
    const auto h = [](uint32_t channels, uint32_t data_size) {
        header_fields f;
        f.channels = channels;
        f.data_size = data_size;
        f.sample_rate = 11025;
        return f;
    };
    // The second number in the message is the data size divided by the frame size. 0xFFFFFFFF
    // bytes of mono make 2147483647 frames; with 65535 channels a frame is 131070 bytes and the
    // same size makes 32768.
    const std::string shorter = "WAV data shorter than its header: %s ";
    // An odd data size is rounded down to whole frames: 7 bytes of mono make 3. A frame whose left
    // sample is there counts even if the rest is cut off, so the 6 bytes 1, -1, 2 of a stereo file
    // give the two left samples 1 and 2.
    const struct {
        const char *name;
        std::string bytes;
        std::vector<int> left;
        std::string err;
    } cases[] = {
        // As the header says
        {"mono", wav_bytes(h(1, 6), pcm16({-32768, 16384, 32767})), {-32768, 16384, 32767}, ""},
        {"data size 0", wav_bytes(h(1, 0), ""), {}, ""},
        {"data size 0 with bytes after it", wav_bytes(h(1, 0), pcm16({5, 6})), {}, ""},
        {"odd data size drops the last byte", wav_bytes(h(1, 7), pcm16({1, 2, 3, 4})),
         {1, 2, 3}, ""},
        {"stereo keeps the left channel", wav_bytes(h(2, 12), pcm16({1, -1, 2, -2, 3, -3})),
         {1, 2, 3}, ""},
        {"three channels", wav_bytes(h(3, 12), pcm16({7, 8, 9, -7, -8, -9})), {7, -7}, ""},
        {"chunks after the data are ignored",
         wav_bytes(h(1, 4), pcm16({1, 2}) + "LIST" + u32(4) + "abcd"), {1, 2}, ""},
        // Shorter than the header says: only what is there, and a line about it
        {"data size beyond the file", wav_bytes(h(1, 100), pcm16({4, 5, 6})), {4, 5, 6},
         shorter + "(3 of 50 frames)\n"},
        {"cut inside a sample", wav_bytes(h(1, 8), pcm16({4}) + "\x01"), {4},
         shorter + "(1 of 4 frames)\n"},
        {"stereo cut after a left sample", wav_bytes(h(2, 16), pcm16({1, -1, 2})), {1, 2},
         shorter + "(2 of 4 frames)\n"},
        {"nothing after the header", wav_bytes(h(1, 8), ""), {}, shorter + "(0 of 4 frames)\n"},
        {"huge data size", wav_bytes(h(1, 0xFFFFFFFF), pcm16({9, 10})), {9, 10},
         shorter + "(2 of 2147483647 frames)\n"},
        {"huge data size, many channels", wav_bytes(h(65535, 0xFFFFFFFF), pcm16({9, 10})), {9},
         shorter + "(1 of 32768 frames)\n"},
    };
    TempDir dir;
    const std::string path = dir.file("in.wav");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        const read_result r = read_wav(path);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err, replace_path(c.err, path));
        // Holds for the cases without samples as well: success stores the output pointer even when
        // the count is 0.
        EXPECT_TRUE(r.samples_set);
        EXPECT_EQ(r.rate, 11025);
        EXPECT_EQ(r.samples, as_floats(c.left));
        // A tiny file costs a small array, whatever its header claims.
        EXPECT_LE(r.allocated, size_t{1} << 20);
    }
}

TEST(WavRead, FilesCutAtEveryLength) {
    const std::vector<int> frames[] = {
        {100, -200, 300, -400, 500},                // mono
        {100, 1, -200, 2, 300, 3, -400, 4, 500, 5}, // stereo
    };
    TempDir dir;
    const std::string path = dir.file("cut.wav");
    for (uint32_t channels = 1; channels <= 2; ++channels) {
        const std::vector<int> &values = frames[channels - 1];
        header_fields h;
        h.channels = channels;
        h.data_size = static_cast<uint32_t>(2 * values.size());
        const std::string whole = wav_bytes(h, pcm16(values));
        // 5 frames for both layouts: the stereo list has twice the values, with the right channel
        // in between.
        const size_t n = values.size() / channels;
        const size_t frame_bytes = 2 * channels;
        // The full length is included, so the last turn reads the uncut file: 54 bytes for mono
        // and 64 for stereo.
        for (size_t len = 0; len <= whole.size(); ++len) {
            SCOPED_TRACE(std::to_string(channels) + " channels cut at " + std::to_string(len));
            write_file(path, whole.substr(0, len));
            const read_result r = read_wav(path);
            if (len < 44) {
                EXPECT_EQ(r.rc, -1);
                EXPECT_EQ(r.err, "Failed to read WAV header: " + path + "\n");
                continue;
            }
            // The left sample of frame k is whole once byte 44 + k * frame_bytes + 2 is in.
            const size_t expect = len < 46 ? 0 : std::min(n, (len - 46) / frame_bytes + 1);
            std::vector<int> left;
            for (size_t k = 0; k < expect; ++k)
                left.push_back(values[k * channels]);
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.samples, as_floats(left));
            // The message must appear exactly when a left sample is missing. A stereo file cut at
            // 62 bytes lacks only the last right sample, so it still has all 5 left ones and is
            // read without a message.
            EXPECT_EQ(r.err.empty(), expect == n) << r.err;
        }
    }
}

// --- Reader: files that sox writes --------------------------------------------------------

TEST(WavRead, ReadsWhatSoxWrites) {
    REQUIRE_SOX();
    // sox writes 24-bit data with the extensible format tag under -t wav and with the plain PCM
    // tag under -t wavpcm, so the two cases are refused at different steps and differ in what has
    // been stored by then.
    const struct {
        const char *name;
        std::string format; // sox output options
        int rate;
        std::string err;    // "" when the file is read
        bool stores_rate_and_count;
    } cases[] = {
        {"mono 16-bit", "-b 16 -c 1", 8000, "", true},
        {"stereo 16-bit", "-b 16 -c 2", 11025, "", true},
        {"8-bit", "-b 8 -c 1", 16000, "Unsupported bits per sample: 8\n", true},
        {"24-bit PCM", "-t wavpcm -b 24 -c 1", 22050, "Unsupported bits per sample: 24\n", true},
        {"24-bit extensible", "-t wav -b 24 -c 1", 44100, "Not PCM WAV: %s (format=65534)\n",
         false},
        {"32-bit float", "-e floating-point -b 32 -c 1", 48000, "Not PCM WAV: %s (format=3)\n",
         false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("sox.wav");
        int status = -1;
        // The two tones differ so that in the stereo case the channels differ too; reading the
        // right channel by mistake would then fail the comparison with sox.
        run_output("sox -n -r " + std::to_string(c.rate) + " " + c.format + " " + quoted(path) +
                       " synth 0.05 sine 440 sine 660 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        const size_t frames = std::stoul(soxi("-s", path));
        // Without any frames the comparisons below would pass on empty data.
        ASSERT_GT(frames, 0u);

        const read_result r = read_wav(path);
        EXPECT_EQ(r.err, replace_path(c.err, path));
        EXPECT_EQ(r.rate, c.stores_rate_and_count ? c.rate : UNTOUCHED_RATE);
        // The count is that of sox even for the 8-bit and 24-bit PCM files, whose samples are
        // refused.
        EXPECT_EQ(r.count, c.stores_rate_and_count ? frames : UNTOUCHED_COUNT);
        if (!c.err.empty()) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_FALSE(r.samples_set);
            continue;
        }
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.samples, as_floats(sox_left_channel(path)));
    }
}

TEST(WavRead, ChunkBeforeTheDataIsReadAsCanonical) {
    REQUIRE_SOX();
    TempDir dir;
    const std::string path = dir.file("list.wav");
    int status = -1;
    // 0.01 s at 8000 Hz is 80 samples, the count that sox must still report after the insertion.
    run_output("sox -n -r 8000 -b 16 -c 1 " + quoted(path) + " synth 0.01 sine 440", &status);
    ASSERT_EQ(status, 0);
    // A LIST chunk between "fmt " and "data": sox still reads the file as before.
    std::string b = read_file(path);
    // Byte 36 is where the "fmt " chunk ends: 12 bytes of RIFF header, 8 of chunk header and 16 of
    // format. The new chunk takes 18 bytes and pushes "data" back to byte 54.
    b.insert(36, "LIST" + u32(10) + "abcdefghij");
    write_file(path, b);
    ASSERT_EQ(soxi("-s", path), "80");

    // Offset 40 is now the LIST size, and the samples start with its payload.
    const read_result r = read_wav(path);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rate, 8000);
    // The size 10 makes 5 samples, and they are the letters themselves: "ab" is 0x6261, or 25185.
    // More bytes follow in the file, so there is no message about missing data.
    EXPECT_EQ(r.samples, as_floats(values_at("abcdefghij", 0, 5)));
}

// sox cannot go back to fix the header on a pipe and leaves a placeholder data size.
TEST(WavRead, StreamedFileWithAPlaceholderSizeReadsWhatIsThere) {
    REQUIRE_SOX();
    TempDir dir;
    const std::string path = dir.file("stream.wav");
    int status = -1;
    // Going through cat gives sox a pipe, where a redirect would give it a file it can seek in.
    // The status is that of cat, the last command, so a failure of sox shows up in the size check
    // below.
    run_output("sox -n -r 8000 -b 16 -c 1 -t wav - synth 0.05 sine 440 2>/dev/null | cat > " +
                   quoted(path),
               &status);
    ASSERT_EQ(status, 0);
    const std::string b = read_file(path);
    ASSERT_GT(b.size(), 44u);
    const size_t claimed = le32(b, 40) / 2;
    const size_t there = (b.size() - 44) / 2;
    // The precondition of the whole test: if sox had written the true size, nothing here would be
    // shorter than its header.
    ASSERT_GT(claimed, there);

    const read_result r = read_wav(path);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "WAV data shorter than its header: " + path + " (" + std::to_string(there) +
                         " of " + std::to_string(claimed) + " frames)\n");
    EXPECT_EQ(r.samples, as_floats(values_at(b, 44, there)));
    // The claimed size is a placeholder, so the memory must follow the bytes that are there, just
    // as with the made-up headers above.
    EXPECT_LE(r.allocated, size_t{1} << 20);
}
