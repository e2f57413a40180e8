// SPDX-License-Identifier: GPL-3.0-or-later
// Temporaries beside a target: their names say which host and process own them, and the
// next writer to the same target removes those of processes that run no more, in the
// library's WAV writer and in the command's audio files alike.
#include "audio.h"
#include "audio_out.h"
#include "temp_file.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using test_util::dir_names;
using test_util::TempDir;
using test_util::write_file;

namespace {

// The name a process that has ended gave its temporary of `target`, the file made.
std::string dead_writers_temporary(const TempDir &dir, const std::string &target) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        char name[TEMP_NAME_SIZE];
        _exit(temp_name(target.c_str(), name) && write(fds[1], name, std::strlen(name)) > 0 ? 0 : 1);
    }
    close(fds[1]);
    char name[TEMP_NAME_SIZE] = {};
    EXPECT_GT(read(fds[0], name, sizeof name - 1), 0);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    write_file(dir.file(name), "left by a killed writer");
    return name;
}

// A writer that still runs: a child that sleeps until the test ends it.
struct LiveWriter {
    pid_t pid = -1;
    std::string name;
    LiveWriter(const TempDir &dir, const std::string &target) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            char n[TEMP_NAME_SIZE];
            if (!temp_name(target.c_str(), n) || write(fds[1], n, std::strlen(n)) <= 0)
                _exit(1);
            close(fds[1]);
            pause();
            _exit(0);
        }
        close(fds[1]);
        char n[TEMP_NAME_SIZE] = {};
        EXPECT_GT(read(fds[0], n, sizeof n - 1), 0);
        close(fds[0]);
        name = n;
        write_file(dir.file(name), "still being written");
    }
    ~LiveWriter() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

bool present(const TempDir &dir, const std::string &name) {
    const auto names = dir_names(dir.path());
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(TempName, SaysTheHostAndProcessAndFitsAFileName) {
    char name[TEMP_NAME_SIZE];
    ASSERT_TRUE(temp_name("x.wav", name));
    const std::string n = name;
    EXPECT_EQ(n.compare(0, 7, ".x.wav."), 0) << n;
    EXPECT_NE(n.find("-" + std::to_string(getpid()) + "-"), std::string::npos) << n;
    EXPECT_EQ(n.compare(n.size() - 4, 4, ".tmp"), 0) << n;
    char again[TEMP_NAME_SIZE];
    ASSERT_TRUE(temp_name("x.wav", again));
    EXPECT_NE(n, std::string(again)); // random characters

    const std::string longest(255, 'a');
    ASSERT_TRUE(temp_name(longest.c_str(), name));
    EXPECT_LE(std::strlen(name), 255u);
    EXPECT_FALSE(temp_name("", name));
}

// Of everything that looks like a temporary, only those of ended writers of this host and
// this user (for the target, or for any with a null name) go.
TEST(TempSweep, RemovesOnlyWhatEndedWritersOfThisHostLeft) {
    TempDir dir;
    const std::string dead = dead_writers_temporary(dir, "x.wav");
    const std::string dead_other_target = dead_writers_temporary(dir, "y.wav");
    LiveWriter live(dir, "x.wav");
    // The same shape from another host, whose processes this one cannot see.
    std::string elsewhere = dead;
    const size_t host_at = std::string(".x.wav.").size();
    elsewhere.replace(host_at, elsewhere.find('-', host_at) - host_at, "another-host");
    write_file(dir.file(elsewhere), "another host's");
    write_file(dir.file(".x.wav.notes"), "no temporary");
    char mine[TEMP_NAME_SIZE];
    ASSERT_TRUE(temp_name("x.wav", mine)); // this process runs
    write_file(dir.file(mine), "ours");
    std::string dead_dir = dead_writers_temporary(dir, "x.wav");
    ASSERT_EQ(unlink(dir.file(dead_dir).c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(dead_dir).c_str(), 0700), 0);

    const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    EXPECT_EQ(temp_sweep(dir_fd, "x.wav"), 1);
    EXPECT_FALSE(present(dir, dead));
    for (const std::string &kept : {dead_other_target, live.name, elsewhere, std::string(".x.wav.notes"),
                                    std::string(mine), dead_dir})
        EXPECT_TRUE(present(dir, kept)) << kept;
    EXPECT_EQ(temp_sweep(dir_fd, nullptr), 1);
    EXPECT_FALSE(present(dir, dead_other_target));
    EXPECT_TRUE(present(dir, live.name));
    close(dir_fd);
}

// The library's writer and the command's both sweep before they write.
TEST(TempSweep, TheNextWriterToTheTargetRemovesWhatAKilledOneLeft) {
    TempDir dir;
    const std::string dead = dead_writers_temporary(dir, "x.wav");
    LiveWriter live(dir, "x.wav");
    const int16_t samples[4] = {1, 2, 3, 4};
    ASSERT_EQ(wav_write(dir.file("x.wav").c_str(), samples, 4, 16000), 0);
    EXPECT_FALSE(present(dir, dead));
    EXPECT_TRUE(present(dir, live.name));

    const std::string dead_too = dead_writers_temporary(dir, "x.wav");
    std::string error;
    auto enc = audio_encoder_to_file(dir.file("x.wav"), audio_format::wav, 16000, 0, &error);
    ASSERT_TRUE(enc) << error;
    EXPECT_FALSE(present(dir, dead_too));
    EXPECT_TRUE(present(dir, live.name));
    ASSERT_TRUE(enc->write(samples, 4) && enc->finish()) << enc->error();
}

} // namespace
