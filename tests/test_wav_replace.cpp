// SPDX-License-Identifier: GPL-3.0-or-later
// The WAV writer's replacement of its target: a regular file is written beside it and
// renamed over it when complete, everything else is written straight; streamed files get
// their sizes at the end, or keep placeholders where they cannot seek; a kill or a file
// size limit never leaves a file between the old one and the new one. And the peak
// normalisation that feeds it, against the engine's earlier rule.
#include "audio.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using test_util::capture_stderr;
using test_util::child_result;
using test_util::dir_names;
using test_util::file_exists;
using test_util::read_file;
using test_util::TempDir;
using test_util::write_file;

namespace {

constexpr int kRate = 22050;
constexpr uid_t kNobody = 65534;
const std::string kPrevious = "the previous take, which must survive a failed write";

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    return s;
}

// The bytes of a mono 16-bit WAV file of s; riff and data override the two sizes.
std::string wav_of(const std::vector<int16_t> &s, uint32_t riff = 0, uint32_t data = 0) {
    test_util::header_fields h;
    h.sample_rate = kRate;
    h.data_size = data != 0 ? data : static_cast<uint32_t>(2 * s.size());
    h.riff_size = riff;
    return test_util::wav_bytes(h, test_util::pcm16(s));
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A temporary file of the writer for `name`: "." + name + "." + host, process and random
// characters + ".tmp".
bool is_temporary_of(const std::string &entry, const std::string &name) {
    return entry.size() > name.size() + 6 && entry[0] == '.' &&
           entry.compare(1, name.size(), name) == 0 && entry[name.size() + 1] == '.' &&
           entry.compare(entry.size() - 4, 4, ".tmp") == 0;
}

// --- Children ------------------------------------------------------------------------------

// Runs fn in a child process as test_util::in_child does. unprivileged: the child drops
// root for nobody first (a normal user already is).
child_result in_child(const std::function<int()> &fn, bool unprivileged = false) {
    return test_util::in_child([&] {
        if (unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            return 99;
        return fn();
    });
}

// Reads a FIFO to its end on a thread, from before the writer opens it.
class fifo_reader {
  public:
    explicit fifo_reader(const std::string &path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        thread_ = std::thread([this] {
            char buf[65536];
            // No writer yet reads as end of file: wait for the first bytes.
            ssize_t n;
            while ((n = read(fd_, buf, sizeof buf)) >= 0) {
                if (n == 0 && seen_data_)
                    break;
                if (n == 0) {
                    usleep(1000);
                    continue;
                }
                seen_data_ = true;
                bytes_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~fifo_reader() {
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string bytes() {
        thread_.join();
        return bytes_;
    }

  private:
    int fd_ = -1;
    bool seen_data_ = false;
    std::string bytes_;
    std::thread thread_;
};

int write_whole(const std::string &path, const std::vector<int16_t> &s) {
    return wav_write(path.c_str(), s.data(), s.size(), kRate);
}

// The samples in three pieces, with the count unknown until the end.
int write_streamed(const std::string &path, const std::vector<int16_t> &s) {
    auto w = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
    if (!w)
        return -1;
    const size_t a = s.size() / 3, b = s.size() / 2;
    if (w->write(s.data(), a) != 0 || w->write(s.data() + a, b - a) != 0 ||
        w->write(s.data() + b, s.size() - b) != 0)
        return -1;
    return w->finish();
}

} // namespace

// --- Regular files: replaced, with their mode, owner and links kept --------------------------

TEST(WavReplace, RegularFilesAreReplacedWholeAndKeepTheirMode) {
    const std::vector<int16_t> s = ramp(3000);
    enum setup { NEW, EXISTING, LINK, LINK_CHAIN, DANGLING_LINK, LONG_NAME };
    const struct {
        const char *name;
        setup how;
        mode_t mode;  // of the existing file, or the umask for a new one
        mode_t expect;
        bool owned_by_nobody; // the existing file's owner (root only)
    } cases[] = {
        {"new file, umask 022", NEW, 022, 0644, false},
        {"new file, umask 027", NEW, 027, 0640, false},
        {"existing 0600 file", EXISTING, 0600, 0600, false},
        {"existing 0640 file", EXISTING, 0640, 0640, false},
        {"existing file of another owner", EXISTING, 0664, 0664, true},
        {"symbolic link to a 0640 file", LINK, 0640, 0640, false},
        {"relative links in a chain", LINK_CHAIN, 0600, 0600, false},
        {"dangling link: its target is made", DANGLING_LINK, 022, 0644, false},
        {"name of NAME_MAX bytes", LONG_NAME, 0600, 0600, false},
    };
    for (const auto &c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole"));
            if (c.owned_by_nobody && geteuid() != 0)
                continue;
            TempDir dir;
            ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
            std::string path = dir.file("x.wav");
            std::string file = path; // where the samples land
            switch (c.how) {
            case NEW: break;
            case EXISTING: write_file(file, kPrevious); break;
            case LINK:
                file = dir.file("sub/take.wav");
                write_file(file, kPrevious);
                ASSERT_EQ(symlink("sub/take.wav", path.c_str()), 0);
                break;
            case LINK_CHAIN:
                file = dir.file("sub/take.wav");
                write_file(file, kPrevious);
                ASSERT_EQ(symlink("take.wav", dir.file("sub/link").c_str()), 0);
                ASSERT_EQ(symlink("sub/link", path.c_str()), 0);
                break;
            case DANGLING_LINK:
                file = dir.file("sub/new.wav");
                ASSERT_EQ(symlink("sub/new.wav", path.c_str()), 0);
                break;
            case LONG_NAME:
                path = file = dir.file(std::string(NAME_MAX, 'n'));
                write_file(file, kPrevious);
                break;
            }
            const bool existed = file_exists(file);
            if (existed) {
                ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
                if (c.owned_by_nobody) {
                    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
                }
            }
            const ino_t old_inode = existed ? stat_of(file).st_ino : 0;
            const mode_t saved_umask = umask(existed ? 022 : c.mode);
            int rc = -1;
            const std::string err = capture_stderr(
                [&] { rc = streamed ? write_streamed(path, s) : write_whole(path, s); });
            umask(saved_umask);
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(err, "");

            EXPECT_EQ(read_file(file), wav_of(s));
            const struct stat st = stat_of(file);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.expect);
            if (existed) { // a new file under the name, not the old one rewritten
                EXPECT_NE(st.st_ino, old_inode);
            }
            if (c.owned_by_nobody) {
                EXPECT_EQ(st.st_uid, kNobody);
                EXPECT_EQ(st.st_gid, kNobody);
            }
            if (path != file) {
                EXPECT_TRUE(S_ISLNK(stat_of(path).st_mode));
            }
            for (const std::string &where : {dir.path(), dir.file("sub")})
                for (const std::string &entry : dir_names(where))
                    EXPECT_NE(entry[0], '.') << "left behind: " << entry;
        }
    }
}

// While the file is written, the previous one stays; only finish() puts the new one there.
TEST(WavReplace, ThePreviousFileStaysUntilFinish) {
    TempDir dir;
    const std::string path = dir.file("x.wav");
    write_file(path, kPrevious);
    const std::vector<int16_t> s = ramp(5000);

    auto w = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->replaces());
    ASSERT_EQ(w->write(s.data(), s.size()), 0);
    const std::vector<std::string> during = dir_names(dir.path());
    ASSERT_EQ(during.size(), 2u);
    EXPECT_TRUE(is_temporary_of(during[0], "x.wav")) << during[0];
    EXPECT_EQ(during[1], "x.wav");
    EXPECT_EQ(read_file(path), kPrevious);
    // The temporary file holds what came so far, behind a placeholder header.
    EXPECT_EQ(read_file(dir.file(during[0])), wav_of(s, 0xFFFFFFFF, 0xFFFFFFFF));

    ASSERT_EQ(w->finish(), 0);
    EXPECT_EQ(read_file(path), wav_of(s));
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"x.wav"});
    EXPECT_EQ(w->write(s.data(), 1), -1); // finished: nothing more goes in
}

// Two writers of one name at once (two requests of a server, say) each write a file of
// their own: the name ends with one of them whole, never a mix of the two.
TEST(WavReplace, TwoWritersOfOneNameDoNotMix) {
    TempDir dir;
    const std::string path = dir.file("x.wav");
    const std::vector<int16_t> a = ramp(30000);
    const std::vector<int16_t> b(20000, 77);
    auto first = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
    auto second = wav_writer::open(path.c_str(), kRate, b.size());
    ASSERT_TRUE(first && second);
    for (size_t at = 0; at < 20000; at += 5000) {
        ASSERT_EQ(first->write(a.data() + at, 5000), 0);
        ASSERT_EQ(second->write(b.data() + at, 5000), 0);
    }
    ASSERT_EQ(first->write(a.data() + 20000, 10000), 0);
    ASSERT_EQ(second->finish(), 0);
    EXPECT_EQ(read_file(path), wav_of(b));
    ASSERT_EQ(first->finish(), 0);
    EXPECT_EQ(read_file(path), wav_of(a));
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"x.wav"});
}

TEST(WavReplace, AbandonedOrMisusedWritersKeepThePreviousFile) {
    const std::vector<int16_t> s = ramp(100);
    const struct {
        const char *name;
        size_t known;
        size_t count; // written before finish()
        bool finish;
        std::string err; // %s: the path
    } cases[] = {
        {"destroyed before finish", WAV_UNKNOWN_COUNT, 100, false, ""},
        {"destroyed before any sample", 100, 0, false, ""},
        {"more samples than announced", 50, 100, true,
         "Failed to write WAV file: %s (more than the 50 samples announced)\n"},
        {"fewer samples than announced", 100, 60, true,
         "Failed to write WAV file: %s (60 of the 100 samples announced)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("x.wav");
        write_file(path, kPrevious);
        int rc = 0;
        const std::string err = capture_stderr([&] {
            auto w = wav_writer::open(path.c_str(), kRate, c.known);
            ASSERT_TRUE(w);
            rc = w->write(s.data(), c.count);
            if (c.finish && rc == 0)
                rc = w->finish();
            // After a failure, every call fails without a second message.
            if (rc != 0) {
                EXPECT_EQ(w->write(s.data(), 1) + w->finish(), -2);
            }
        });
        std::string expect = c.err;
        if (expect.find("%s") != std::string::npos)
            expect.replace(expect.find("%s"), 2, path);
        EXPECT_EQ(err, expect);
        EXPECT_EQ(rc, c.finish ? -1 : 0);
        EXPECT_EQ(read_file(path), kPrevious);
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"x.wav"});
    }
}

// --- Targets written straight --------------------------------------------------------------

TEST(WavReplace, DevicesAndPipesAreWrittenStraight) {
    const std::vector<int16_t> s = ramp(40000); // more than a pipe holds
    const std::string placeholder = wav_of(s, 0xFFFFFFFF, 0xFFFFFFFF);
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        TempDir dir;
        // /dev/null takes it all and stays a device.
        int rc = -1;
        std::string err = capture_stderr(
            [&] { rc = streamed ? write_streamed("/dev/null", s) : write_whole("/dev/null", s); });
        EXPECT_EQ(rc, 0) << err;
        EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));

        // A FIFO with a reader gets the file as it is written: a pipe cannot seek, so a
        // streamed header keeps its placeholder sizes.
        const std::string fifo = dir.file("pipe.wav");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        {
            fifo_reader reader(fifo);
            err = capture_stderr(
                [&] { rc = streamed ? write_streamed(fifo, s) : write_whole(fifo, s); });
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(reader.bytes(), streamed ? placeholder : wav_of(s));
        }
        EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

        // Without a reader, it fails at once (the child's alarm catches a block).
        const child_result r = in_child([&] {
            return streamed ? write_streamed(fifo, s) != 0 : write_whole(fifo, s) != 0;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot create WAV file: " + fifo + "\n");
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"pipe.wav"});
    }
}

// What a pipe gets of a streamed file (placeholder sizes) is read whole by an independent
// reader that takes its input from a pipe too.
TEST(WavReplace, StreamedPipeOutputReadsInSox) {
    if (!test_util::have_program("sox"))
        GTEST_SKIP() << "sox is not installed";
    int status = -1;
    TempDir dir;
    const std::string fifo = dir.file("pipe.wav");
    const std::string bytes = dir.file("bytes.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<int16_t> s = ramp(50000);
    {
        fifo_reader reader(fifo);
        ASSERT_EQ(write_streamed(fifo, s), 0);
        write_file(bytes, reader.bytes());
    }
    const std::string raw = test_util::run_output(
        "cat '" + bytes + "' | sox -t wav - -t raw -e signed-integer -b 16 -L - 2>/dev/null",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(raw, std::string(reinterpret_cast<const char *>(s.data()), 2 * s.size()));
}

// /dev/stdout leads through /proc to the descriptor, which is written, not the file that
// descriptor happens to have open: that file keeps its inode, as the shell opened it.
TEST(WavReplace, DevStdoutWritesTheDescriptorEvenWhenItIsAFile) {
    TempDir dir;
    const std::string out = dir.file("redirected.wav");
    const std::vector<int16_t> s = ramp(1000);
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        write_file(out, "");
        const ino_t inode = stat_of(out).st_ino;
        const child_result r = in_child([&] {
            const int fd = open(out.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, 1) < 0)
                return 98;
            return streamed ? write_streamed("/dev/stdout", s) : write_whole("/dev/stdout", s);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stat_of(out).st_ino, inode);
        EXPECT_EQ(read_file(out), wav_of(s)); // a regular file behind it: sizes mended
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"redirected.wav"});
    }
}

// Where no temporary file can be made or renamed, a writable file is written straight as
// before; a file the process may not write is refused as before and left as it was.
TEST(WavReplace, UnprivilegedWritesFallBackOrFailAsBefore) {
    const std::vector<int16_t> s = ramp(500);
    const struct {
        const char *name;
        mode_t dir_mode;
        mode_t file_mode;
        bool file_owned_by_nobody;
        bool ok;
    } cases[] = {
        {"writable file in a directory it may not write", 0755, 0644, true, true},
        {"other's writable file in a sticky directory", 01777, 0666, false, true},
        {"read-only file in a writable directory", 0777, 0444, true, false},
        {"other's read-only file in a sticky directory", 01777, 0644, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && !c.file_owned_by_nobody)
            continue; // needs a file of another user
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string sub = dir.file("sub");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        const std::string path = sub + "/x.wav";
        write_file(path, kPrevious);
        ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
        // A normal user cannot act as another: its own directory is made unwritable instead.
        ASSERT_EQ(chmod(sub.c_str(), geteuid() == 0 ? c.dir_mode : c.dir_mode & ~0222), 0);
        if (c.file_owned_by_nobody && geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }
        const ino_t inode = stat_of(path).st_ino;

        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "whole");
            const child_result r = in_child(
                [&] { return streamed ? write_streamed(path, s) != 0 : write_whole(path, s) != 0; },
                true);
            EXPECT_EQ(stat_of(path).st_ino, inode);
            EXPECT_EQ(dir_names(sub), std::vector<std::string>{"x.wav"});
            if (c.ok) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(path), wav_of(s));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "Cannot create WAV file: " + path + "\n");
                EXPECT_EQ(read_file(path), kPrevious);
            }
        }
        chmod(sub.c_str(), 0755);
    }
}

TEST(WavReplace, OpenRefusesWhatWavWriteRefuses) {
    TempDir dir;
    const std::string missing = dir.file("no/such/dir/x.wav");
    const std::string keep = dir.file("keep.wav");
    write_file(keep, kPrevious);
    const struct {
        const char *name;
        const char *path;
        int rate;
        size_t known;
        std::string err;
    } cases[] = {
        {"null path", nullptr, kRate, 1, "wav_write: path is null\n"},
        {"missing directory", missing.c_str(), kRate, 1,
         "Cannot create WAV file: " + missing + "\n"},
        {"a directory", dir.path().c_str(), kRate, 1,
         "Cannot create WAV file: " + dir.path() + "\n"},
        {"empty path", "", kRate, WAV_UNKNOWN_COUNT, "Cannot create WAV file: \n"},
        {"too many samples", keep.c_str(), kRate, 2147483630,
         "wav_write: 2147483630 samples do not fit in a WAV file (at most 2147483629)\n"},
        {"zero rate", keep.c_str(), 0, 1, "wav_write: invalid sample rate 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<wav_writer> w;
        const std::string err =
            capture_stderr([&] { w = wav_writer::open(c.path, c.rate, c.known); });
        EXPECT_FALSE(w);
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(read_file(keep), kPrevious);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"keep.wav"});
}

// --- Kills and limits ----------------------------------------------------------------------

// A child streams a large file over an old one and is killed at random moments, from
// before it starts to after it is done. Each time the name holds the old file or the new
// one, whole. A kill leaves its temporary file (a dot file named after the target), which
// nothing else writes to; the test removes them.
TEST(WavReplace, KillDuringAWriteLeavesTheOldFileOrTheNewOne) {
    TempDir dir;
    const std::string path = dir.file("x.wav");
    constexpr size_t kSamples = 3000000; // 6 MB
    std::vector<float> audio(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
        audio[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    const float gain = pcm_peak_gain(audio.data(), kSamples);
    std::vector<int16_t> pcm(kSamples);
    pcm_to_int16(audio.data(), kSamples, gain, pcm.data());
    const std::string complete = wav_of(pcm);

    const auto child = [&] {
        auto w = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
        if (!w)
            _exit(1);
        for (size_t at = 0; at < kSamples; at += 100000)
            if (w->write_scaled(audio.data() + at, std::min<size_t>(100000, kSamples - at), gain))
                _exit(1);
        _exit(w->finish() == 0 ? 0 : 1);
    };
    const auto start = [&] {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0)
            child();
        return pid;
    };
    // Whole runs tell how long a write takes here (the fastest of three, once the page
    // cache is warm), to spread the kills over it.
    long run_us = 0;
    int status = 0;
    for (int run = 0; run < 3; ++run) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        waitpid(start(), &status, 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(read_file(path), complete);
        const long us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
        run_us = run == 0 ? us : std::min(run_us, us);
    }

    std::mt19937 random(13);
    int old_kept = 0, new_made = 0, leftovers = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(path, kPrevious);
        const long delay = std::uniform_int_distribution<long>(0, run_us * 3 / 2)(random);
        const pid_t pid = start();
        usleep(static_cast<useconds_t>(delay));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        const std::string now = read_file(path);
        EXPECT_TRUE(now == kPrevious || now == complete)
            << "after a kill at " << delay << " us of " << run_us << ": " << now.size()
            << " bytes";
        (now == kPrevious ? old_kept : new_made)++;
        for (const std::string &entry : dir_names(dir.path())) {
            if (entry == "x.wav")
                continue;
            EXPECT_TRUE(is_temporary_of(entry, "x.wav")) << entry;
            ++leftovers;
            std::remove(dir.file(entry).c_str());
        }
    }
    std::printf("20 kills over %ld us: old file %d, new file %d, temporary files left %d\n",
                run_us, old_kept, new_made, leftovers);
}

// A limit on file size (SIGXFSZ ignored, as the command and the server do) stops the
// stream at some byte: the write fails with the reason, and the old file stays.
TEST(WavReplace, FileSizeLimitFailsTheStreamAndKeepsTheOldFile) {
    const std::vector<int16_t> s = ramp(20000);
    for (const rlim_t limit : {rlim_t{0}, rlim_t{44}, rlim_t{10000}, rlim_t{40043}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        TempDir dir;
        const std::string path = dir.file("x.wav");
        write_file(path, kPrevious);
        const child_result r = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return 98;
            auto w = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
            if (!w)
                return 2;
            for (size_t at = 0; at < s.size(); at += 1000)
                if (w->write(s.data() + at, 1000) != 0)
                    return 3;
            return w->finish() == 0 ? 0 : 4;
        });
        EXPECT_EQ(r.status, limit == 0 ? 2 : 3);
        EXPECT_EQ(r.err, "Failed to write WAV file: " + path + " (File too large)\n");
        EXPECT_EQ(read_file(path), kPrevious);
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"x.wav"});
    }
}

// --- Conversion ----------------------------------------------------------------------------

namespace {

// The engine's rule as it stood before it moved into the audio module, kept verbatim as the
// reference that the moved functions must reproduce bit for bit.
void reference_normalize_to_int16(const float *audio, size_t n, int16_t *samples) {
    constexpr size_t kLanes = 8;
    float lanes[kLanes];
    for (float &lane : lanes)
        lane = 0.01f;
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t k = 0; k < kLanes; ++k) {
            const float magnitude = std::fabs(audio[i + k]);
            if (magnitude > lanes[k])
                lanes[k] = magnitude;
        }
    }
    for (; i < n; ++i) {
        const float magnitude = std::fabs(audio[i]);
        if (magnitude > lanes[0])
            lanes[0] = magnitude;
    }
    float peak = lanes[0];
    for (float lane : lanes)
        peak = lane > peak ? lane : peak;
    const float gain = 32767.0f / peak;
    for (i = 0; i < n; ++i) {
        const float v = audio[i] * gain;
        if (v > 32767.0f)
            samples[i] = 32767;
        else if (v < -32768.0f)
            samples[i] = -32768;
        else if (std::isnan(v))
            samples[i] = 0;
        else
            samples[i] = static_cast<int16_t>(v);
    }
}

std::vector<int16_t> normalized(const std::vector<float> &audio) {
    std::vector<int16_t> out(audio.size());
    pcm_to_int16(audio.data(), audio.size(), pcm_peak_gain(audio.data(), audio.size()),
                 out.data());
    return out;
}

} // namespace

TEST(PcmConversion, MatchesTheEarlierRuleOnEdgeInputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<float> long_mix;
    for (int i = 0; i < 1037; ++i) // not a multiple of the lanes, peak in the tail
        long_mix.push_back(std::sin(i * 0.37f) * (i == 1036 ? 3.0f : 0.7f));
    const struct {
        const char *name;
        std::vector<float> audio;
        std::vector<int> expect; // empty: only compared with the reference
    } cases[] = {
        {"empty", {}, {}},
        {"full scale both ways", {1.0f, -1.0f, 0.5f, -0.5f}, {32767, -32767, 16383, -16383}},
        {"quiet: the floor keeps the gain", {0.001f, -0.005f, 0.0f}, {3276, -16383, 0}},
        {"peak exactly at the floor", {0.01f, -0.01f}, {32767, -32767}},
        {"negative peak", {-2.0f, 1.0f, 0.999f}, {-32767, 16383, 16367}},
        {"NaN leaves the peak alone and becomes 0", {nan, 0.5f, -nan}, {0, 32767, 0}},
        {"only NaN", {nan, nan, nan}, {0, 0, 0}},
        {"infinity silences everything", {inf, 0.5f, -0.25f}, {0, 0, 0}},
        {"minus infinity too", {0.5f, -inf}, {0, 0}},
        {"huge values", {3e38f, -3e38f, 1e30f}, {32767, -32767, 0}},
        {"signed zero and denormals", {-0.0f, 0.0f, tiny, -tiny}, {0, 0, 0, 0}},
        {"peak in lane 7", {0.1f, 0, 0, 0, 0, 0, 0, -0.8f, 0.2f}, {}},
        {"peak in the tail", {0.1f, 0, 0, 0, 0, 0, 0, 0.1f, 0.2f, -0.9f}, {}},
        {"long mix", long_mix, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> reference(c.audio.size());
        reference_normalize_to_int16(c.audio.data(), c.audio.size(), reference.data());
        const std::vector<int16_t> got = normalized(c.audio);
        EXPECT_EQ(got, reference);
        if (!c.expect.empty()) {
            EXPECT_EQ(got, std::vector<int16_t>(c.expect.begin(), c.expect.end()));
        }
    }
    // Each special value at every place of a 37-sample output, so that it passes through
    // the vector steps of both functions and through their scalar tails.
    for (const float special : {nan, -nan, inf, -inf, 3e38f, -3e38f, tiny, -0.0f, 0.02f}) {
        for (size_t at = 0; at < 37; ++at) {
            SCOPED_TRACE("special value " + std::to_string(special) + " at " + std::to_string(at));
            std::vector<float> audio;
            for (size_t i = 0; i < 37; ++i)
                audio.push_back(i == at ? special : 0.015f * std::sin(static_cast<float>(i)));
            std::vector<int16_t> reference(audio.size());
            reference_normalize_to_int16(audio.data(), audio.size(), reference.data());
            ASSERT_EQ(normalized(audio), reference);
        }
    }
}

// Gains that push values to and past the rounding and clipping edges, as a caller with its
// own gain (normalisation off, or one gain for many sentences) would.
TEST(PcmConversion, ClipsAndTruncatesTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        int16_t out;
    } cases[] = {
        {32767.9f, 32767}, {32768.0f, 32767},   {-32768.0f, -32768}, {-32768.9f, -32768},
        {-32769.0f, -32768}, {1.9f, 1},         {-1.9f, -1},         {0.5f, 0},
        {-0.5f, 0},        {nan, 0},            {inf, 32767},        {-inf, -32768},
        {40000.0f, 32767}, {-40000.0f, -32768}, {-0.0f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.in));
        // Nine copies: eight through the vector step, one through the scalar tail.
        const std::vector<float> audio(9, c.in);
        std::vector<int16_t> out(audio.size());
        pcm_to_int16(audio.data(), audio.size(), 1.0f, out.data());
        EXPECT_EQ(out, std::vector<int16_t>(audio.size(), c.out));
        pcm_to_int16(audio.data(), audio.size(), 0.0f, out.data()); // inf * 0 is NaN: 0
        EXPECT_EQ(out, std::vector<int16_t>(audio.size(), 0));
    }
}

// Handed over in pieces of any size, across the writer's own conversion pieces, the file
// holds exactly one conversion of the whole.
TEST(PcmConversion, WriteScaledInPiecesEqualsOneConversion) {
    std::vector<float> audio(700000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = std::sin(static_cast<float>(i) * 0.013f) * 1.3f;
    audio[777] = std::numeric_limits<float>::quiet_NaN();
    const float gain = pcm_peak_gain(audio.data(), audio.size()) * 1.5f; // some clipping
    std::vector<int16_t> whole(audio.size());
    pcm_to_int16(audio.data(), audio.size(), gain, whole.data());

    // Across the writer's pieces of 262144 samples, and the eight-sample vector steps.
    const std::vector<std::vector<size_t>> splits = {
        {700000},
        {1, 7, 262143, 2, 262144, 0, 175703},
        {4095, 4097, 691808},
        {262145, 437855},
    };
    TempDir dir;
    for (const auto &pieces : splits) {
        SCOPED_TRACE("first piece " + std::to_string(pieces[0]));
        const std::string path = dir.file("scaled.wav");
        auto w = wav_writer::open(path.c_str(), kRate, audio.size());
        ASSERT_TRUE(w);
        size_t at = 0;
        for (size_t n : pieces) {
            ASSERT_EQ(w->write_scaled(audio.data() + at, n, gain), 0);
            at += n;
        }
        ASSERT_EQ(at, audio.size());
        EXPECT_EQ(w->count(), audio.size());
        ASSERT_EQ(w->finish(), 0);
        EXPECT_EQ(read_file(path), wav_of(whole));
    }
}

// --- The log sink --------------------------------------------------------------------------

namespace {

struct log_capture {
    std::vector<std::pair<int, std::string>> lines;
    static void hook(int level, const char *line, void *user) {
        static_cast<log_capture *>(user)->lines.emplace_back(level, line);
    }
};

} // namespace

TEST(WavLog, MessagesGoToTheHookAndFailuresBecomeTheLastError) {
    TempDir dir;
    const std::string missing = dir.file("no/x.wav");
    const std::string short_file = dir.file("short.wav");
    std::string bytes = wav_of(ramp(10));
    bytes.resize(bytes.size() - 4); // two samples fewer than the header says
    write_file(short_file, bytes);

    log_capture got;
    brimlark_set_log(&log_capture::hook, &got);
    const int16_t one = 1;
    std::string err =
        capture_stderr([&] { EXPECT_EQ(wav_write(missing.c_str(), &one, 1, kRate), -1); });
    const std::string last = brimlark_last_error();
    float *samples = nullptr;
    size_t count = 0;
    int rate = 0;
    err += capture_stderr(
        [&] { EXPECT_EQ(wav_read_float(short_file.c_str(), &samples, &count, &rate), 0); });
    std::free(samples);
    brimlark_set_log(brimlark_log_stderr, nullptr);

    EXPECT_EQ(err, "");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], std::make_pair(0, "Cannot create WAV file: " + missing));
    EXPECT_EQ(got.lines[1],
              std::make_pair(0, "WAV data shorter than its header: " + short_file +
                                    " (8 of 10 frames)"));
    EXPECT_EQ(last, "Cannot create WAV file: " + missing);
    // The warning of a read that succeeds is no failure.
    EXPECT_EQ(std::string(brimlark_last_error()), last);
}
