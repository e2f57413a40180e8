// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark say --batch: malformed lines, parallel workers, resuming, manifests, shards and
// the progress line. The echo voice makes every file a pure function of its line, so
// that runs can be compared byte for byte.
#include "cli_util.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using cli_util::contains;
using cli_util::kCli;
using cli_util::Result;
using cli_util::run;
using test_util::complete_wav;
using test_util::file_exists;
using test_util::read_file;
using test_util::TempDir;
using test_util::write_file;

namespace {

// Every regular file of a directory (not the hidden ones) with its contents.
std::map<std::string, std::string> files_in(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : test_util::dir_names(dir))
        if (name[0] != '.')
            files[name] = read_file(dir + "/" + name);
    return files;
}

// Reads JSON Lines: each newline ends one document, and the entries keep the order of the file. An
// empty line inside the text would make parse throw, so a stray blank line in a manifest fails the
// test that reads it.
std::vector<nlohmann::json> manifest(const std::string &path) {
    std::vector<nlohmann::json> entries;
    const std::string text = read_file(path);
    for (size_t at = 0; at < text.size();) {
        // Without a final newline, end is npos and end - at is a huge count, which substr cuts to
        // the rest of the text; at then moves to the end and stops the loop.
        const size_t end = text.find('\n', at);
        entries.push_back(nlohmann::json::parse(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return entries;
}

// n lines of text, some of them JSON, each different.
std::string lines(int n, int words_per_line = 3) {
    std::string text;
    for (int i = 1; i <= n; ++i) {
        std::string words;
        for (int w = 0; w < words_per_line; ++w)
            words += (w ? " " : "") + std::string(w % 2 ? "token" : "line") + std::to_string(i + w);
        text += i % 5 == 0 ? "{\"text\": \"" + words + ".\", \"speed\": 1.5}\n" : words + ".\n";
    }
    return text;
}

// Starts the command without waiting, so that a test can signal it halfway. The caller must reap
// the returned pid with waitpid. Standard error goes to err.txt in dir.
pid_t start(const std::string &args, const std::string &dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit, as a plain exit would run the handlers and flush the
        // buffers it inherited from the test process.
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("BRIMLARK_VOICES", BRIMLARK_VOICE_DIR, 1);
        // The shell is there for the word splitting and the redirection. Its own exec then
        // replaces it with the command under the same pid, so that kill reaches brimlark itself
        // and waitpid gives brimlark's status and not a shell's.
        execl("/bin/sh", "sh", "-c", ("exec '" + kCli + "' " + args + " 2>err.txt").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits until `path` exists (up to 30 s); false when it never came.
bool wait_for_file(const std::string &path) {
    for (int i = 0; i < 3000; ++i) {
        if (file_exists(path))
            return true;
        // The wait polls for the name and does not look at the contents; callers check
        // completeness themselves afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(CliBatch, ReportsEveryMalformedLineByNumberAndWritesTheOthers) {
    TempDir dir;
    write_file(dir.file("in.txt"),
               "\xEF\xBB\xBF{\"text\": \"Begins with a byte-order mark.\", \"output\": \"bom.wav\"}\n" // 1
               "Plain text.\n"                                                // 2
               "[1, 2, 3]\n"                                                  // 3
               "\"a string\"\n"                                               // 4
               "{\"text\": \"Unknown keys.\", \"spead\": 2, \"colour\": 1}\n" // 5
               "{\"text\": \"Again.\", \"spead\": 3}\n"                       // 6
               + std::string("A NUL\0 byte.\n", 13) +                         // 7
               "Bad \xFF byte.\n"                                             // 8
               "{\"text\": \"\"}\n"                                           // 9
               "{\"text\": \"x\", \"speaker\": -1}\n"                         // 10
               "{\"text\": \"x\", \"speed\": \"fast\"}\n"                     // 11
               "{\"text\": \"x\", \"output\": \"bom.wav\"}\n"                 // 12
               "{\"text\": \"x\", \"output\": \"x.doc\"}\n"                   // 13
               "{\"text\": \"Speaker zero.\", \"speaker\": 0}\n"              // 14
               "\n"                                                           // 15
               "{truncated\n");                                               // 16
    const Result r = run("say -q -v echo --batch in.txt --output-dir out/a/b -j 3", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const char *const expected[] = {
        "line 3: not a valid JSON object (a line that starts with [ or \" is taken for JSON",
        "line 4: not a valid JSON object (a line that starts with [ or \"",
        "line 5: unknown key \"colour\" ignored",
        "line 5: unknown key \"spead\" ignored",
        "line 7: holds a NUL byte at byte 5; skipped",
        "line 8: holds invalid UTF-8 at byte 4; skipped",
        "line 9: \"text\" must be a non-empty string; skipped",
        "line 10: \"speaker\" must be a whole number of 0 or more or a speaker name; skipped",
        "line 11: \"speed\" must be a number from 0.05 to 20",
        "line 12: output 'out/a/b/bom.wav' is line 1's already; skipped",
        "line 13: cannot tell the audio format of 'out/a/b/x.doc'",
        "line 16: not a valid JSON object; skipped",
        "10 of 15 lines failed",
    };
    for (const char *message : expected)
        EXPECT_TRUE(contains(r.output, message)) << message << "\n" << r.output;
    EXPECT_FALSE(contains(r.output, "line 6: unknown key")) << "once per key:\n" << r.output;

    // The output directory was made; the good lines are there, the others are not.
    EXPECT_TRUE(complete_wav(dir.file("out/a/b/bom.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/a/b/0002.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/a/b/0005.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/a/b/0006.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/a/b/0014.wav")));
    EXPECT_EQ(files_in(dir.file("out/a/b")).size(), 5u);

    // The byte-order mark is not text: the first line is the same JSON without it.
    write_file(dir.file("plain.txt"), "{\"text\": \"Begins with a byte-order mark.\"}\n");
    ASSERT_EQ(run("say -q -v echo --batch plain.txt --output-dir plain", dir.path()).exit_code, 0);
    EXPECT_EQ(read_file(dir.file("out/a/b/bom.wav")), read_file(dir.file("plain/0001.wav")));

    // A batch file that is not there is a usage error, with the system's reason.
    const Result missing = run("say -q -v echo --batch missing.txt", dir.path());
    EXPECT_EQ(missing.exit_code, 2) << missing.output;
    EXPECT_TRUE(contains(missing.output, "cannot open 'missing.txt': No such file or directory"))
        << missing.output;
}

// Runs the same input with one worker and with six, then compares the audio files by name and
// bytes and the manifests as text. A result that depended on which worker took a line, or on who
// finished first, would show as a difference.
TEST(CliBatch, ParallelWorkersWriteWhatOneWorkerWrites) {
    TempDir dir;
    write_file(dir.file("in.txt"), lines(60));
    const Result serial = run("say -q -v echo --batch in.txt --output-dir serial -j 1 "
                              "--manifest serial.jsonl", dir.path());
    ASSERT_EQ(serial.exit_code, 0) << serial.output;
    const Result parallel = run("say -q -v echo --batch in.txt --output-dir parallel -j 6 "
                                "--manifest parallel.jsonl", dir.path());
    ASSERT_EQ(parallel.exit_code, 0) << parallel.output;
    const auto one = files_in(dir.file("serial"));
    ASSERT_EQ(one.size(), 60u);
    EXPECT_TRUE(one == files_in(dir.file("parallel")));
    // The manifests name different output directories, so that part is cut from both before they
    // are compared. Each pass erases from the match through its slash, "serial/0001.wav" becoming
    // "0001.wav", and the loop ends when neither prefix is left.
    std::string serial_manifest = read_file(dir.file("serial.jsonl"));
    std::string parallel_manifest = read_file(dir.file("parallel.jsonl"));
    for (std::string *m : {&serial_manifest, &parallel_manifest})
        for (size_t at; (at = m->find("serial/")) != std::string::npos || (at = m->find("parallel/")) != std::string::npos;)
            m->erase(at, m->find('/', at) - at + 1);
    EXPECT_EQ(serial_manifest, parallel_manifest) << "the manifest is in line order";

    // The manifest: one entry per line, with the seconds of audio of each.
    const auto entries = manifest(dir.file("serial.jsonl"));
    ASSERT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries[0]["line"], 1);
    EXPECT_EQ(entries[0]["output"], "serial/0001.wav");
    EXPECT_EQ(entries[0]["status"], "ok");
    // The entries are const here, so [] cannot add a missing key: "error" has to be present with
    // an explicit null.
    EXPECT_TRUE(entries[0]["error"].is_null());
    // 44 is the size of the WAV header, and the rest is mono audio of two bytes a sample at 22050
    // Hz. A file of 44144 bytes would be 44100 / 2 / 22050 = 1 second.
    const double bytes = static_cast<double>(one.at("0001.wav").size() - 44);
    EXPECT_NEAR(entries[0]["seconds"].get<double>(), bytes / 2 / 22050, 0.001);
}

// With --output-dir, a line's "output" is a name inside it, so that a batch of one project
// never takes (or with --skip-existing, keeps) another's file of the same name; and every
// line of the batch, an empty one too, has its line in the manifest.
TEST(CliBatch, OutputsStayInsideTheOutputDirAndEveryLineIsInTheManifest) {
    TempDir dir;
    write_file(dir.file("named.wav"), "another project's file");
    ASSERT_EQ(mkdir(dir.file("proj").c_str(), 0755), 0);
    // An absolute name of this test's own (a fixed one such as /tmp/x.wav may be there).
    const std::string absolute = dir.file("abs.wav");
    write_file(dir.file("proj/in.txt"),
               "{\"text\": \"Named.\", \"output\": \"named.wav\"}\n"  // 1
               "\n"                                                  // 2
               "{\"text\": \"Up.\", \"output\": \"../named.wav\"}\n" // 3
               "{\"text\": \"Deep.\", \"output\": \"a/../../x.wav\"}\n" // 4
               "{\"text\": \"Abs.\", \"output\": \"" + absolute + "\"}\n"  // 5
               "{\"text\": \"Dots.\", \"output\": \"..x.wav\"}\n"    // 6: a name, not a way up
               "{\"txt\": \"Misspelt.\"}\n"                          // 7
               "Plain.\n"                                            // 8
               "...!?\n");                                           // 9: no word to say
    const Result r = run("say -q -v echo --batch proj/in.txt --output-dir out// --skip-existing "
                         "--manifest m.jsonl", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(read_file(dir.file("named.wav")), "another project's file");
    EXPECT_TRUE(complete_wav(dir.file("out/named.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/..x.wav")));
    EXPECT_TRUE(complete_wav(dir.file("out/0008.wav")));
    const auto entries = manifest(dir.file("m.jsonl"));
    struct {
        const char *output; // null: none
        const char *status, *error;
    } expected[] = {
        {"out/named.wav", "ok", nullptr},
        {nullptr, "empty", nullptr},
        {"../named.wav", "failed", "\"output\" '../named.wav' leaves --output-dir through '..'"},
        {"a/../../x.wav", "failed", "leaves --output-dir through '..'"},
        {absolute.c_str(), "failed", "is absolute; with --output-dir it must be a name inside"},
        {"out/..x.wav", "ok", nullptr},
        {nullptr, "failed", "no \"text\" (the line has \"txt\"; the keys are text, speaker"},
        {"out/0008.wav", "ok", nullptr},
        {"out/0009.wav", "failed", "nothing to say: no word of the text makes a sound"},
    };
    ASSERT_EQ(entries.size(), std::size(expected)) << read_file(dir.file("m.jsonl"));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].dump());
        EXPECT_EQ(entries[i]["line"], i + 1);
        EXPECT_EQ(entries[i]["output"], expected[i].output ? nlohmann::json(expected[i].output)
                                                           : nlohmann::json(nullptr));
        EXPECT_EQ(entries[i]["status"], expected[i].status);
        if (expected[i].error) {
            EXPECT_TRUE(contains(entries[i]["error"].get<std::string>(), expected[i].error));
        }
    }
    EXPECT_TRUE(contains(r.output, "5 of 8 lines failed")) << r.output;
    EXPECT_FALSE(file_exists(absolute));
    EXPECT_FALSE(file_exists(dir.file("out/0009.wav")));
}

TEST(CliBatch, SkipExistingResumesAKilledRun) {
    TempDir dir;
    const int count = 400;
    write_file(dir.file("in.txt"), lines(count, 40));
    const pid_t pid = start("say -q -v echo --batch in.txt --output-dir out -j 1", dir.path());
    ASSERT_TRUE(wait_for_file(dir.file("out/0005.wav")));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto before = files_in(dir.file("out"));
    ASSERT_LT(before.size(), static_cast<size_t>(count)) << "the run ended before it was killed";
    // A temporary of the batch's own naming whose writer is gone, besides the one the kill
    // left (the killed process's number can be taken again before the resume).
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    write_file(dir.file("out/.0399.wav." + std::string(host) + "-" + std::to_string(gone) +
                        "-AbCdEf.tmp"),
               "RIFF half written");
    std::map<std::string, ino_t> inodes;
    for (const auto &[name, bytes] : before) {
        EXPECT_TRUE(complete_wav(dir.file("out/" + name))) << name << " was left half written";
        struct stat st;
        stat(dir.file("out/" + name).c_str(), &st);
        inodes[name] = st.st_ino;
    }

    const Result r = run("say -q -v echo --batch in.txt --output-dir out/ -j 4 --skip-existing "
                         "--manifest m.jsonl", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const std::string &name : test_util::dir_names(dir.file("out")))
        EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
    const auto entries = manifest(dir.file("m.jsonl"));
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    size_t skipped = 0;
    for (const auto &e : entries) {
        const std::string name = e["output"].get<std::string>().substr(4);
        SCOPED_TRACE(name);
        EXPECT_EQ(e["status"], before.count(name) ? "skipped" : "ok");
        skipped += e["status"] == "skipped";
        struct stat st;
        ASSERT_EQ(stat(dir.file("out/" + name).c_str(), &st), 0);
        if (before.count(name)) {
            EXPECT_EQ(st.st_ino, inodes[name]) << "an existing file was written again";
        }
    }
    EXPECT_EQ(skipped, before.size());

    // What the two runs made together is what one run makes, and the manifest of the resume
    // says so too: a kept file's seconds are read from it ("out/" joined without "//").
    ASSERT_EQ(run("say -q -v echo --batch in.txt --output-dir whole --manifest whole.jsonl",
                  dir.path()).exit_code, 0);
    EXPECT_TRUE(files_in(dir.file("out")) == files_in(dir.file("whole")));
    const auto whole = manifest(dir.file("whole.jsonl"));
    ASSERT_EQ(whole.size(), entries.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(entries[i].dump());
        EXPECT_EQ(entries[i]["output"], "out/" + whole[i]["output"].get<std::string>().substr(6));
        EXPECT_EQ(entries[i]["seconds"], whole[i]["seconds"]);
    }
}

// Unlike a kill, an interrupt lets the command finish in order: it exits by itself, reports how
// far it came, and leaves files, summary and manifest agreeing with each other.
TEST(CliBatch, StopsOnSigintWithASummaryAndNoPartialFile) {
    TempDir dir;
    const int count = 400;
    write_file(dir.file("in.txt"), lines(count, 40));
    const pid_t pid = start("say -v echo --batch in.txt --output-dir out -j 2 --manifest m.jsonl",
                            dir.path());
    ASSERT_TRUE(wait_for_file(dir.file("out/0003.wav")));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has meaning only after a normal exit. Death by the signal itself would fail
    // here; the expected code is 128 + 2 = 130.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    const std::string err = read_file(dir.file("err.txt"));
    // Other messages may come first in err.txt, so the numbers are read from where the summary
    // starts: "stopped at 12 of 400" gives done = 12 and total = 400.
    const size_t at = err.find("stopped at ");
    ASSERT_NE(at, std::string::npos) << err;
    long done = -1, total = -1;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "stopped at %ld of %ld", &done, &total), 2) << err;
    EXPECT_EQ(total, count);
    EXPECT_LT(done, count);

    // Every file is whole, and every one is in the manifest as written (hidden temporary
    // files of the utterances cut short are gone too).
    const auto written = files_in(dir.file("out"));
    EXPECT_EQ(static_cast<long>(written.size()), done);
    for (const auto &[name, bytes] : written)
        EXPECT_TRUE(complete_wav(dir.file("out/" + name))) << name;
    // Lines that were never finished have no entry: 12 files mean 12 entries, not 400.
    EXPECT_EQ(manifest(dir.file("m.jsonl")).size(), written.size());
    // Goes through dir_names directly, since files_in leaves out the very hidden names looked for
    // here.
    for (const std::string &name : test_util::dir_names(dir.file("out")))
        EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
}

TEST(CliBatch, ShardsTogetherMakeOneRun) {
    TempDir dir;
    write_file(dir.file("in.txt"), lines(23) + "\n{\"text\": \"Named.\", \"output\": \"named.wav\"}\n");
    ASSERT_EQ(run("say -q -v echo --batch in.txt --output-dir whole", dir.path()).exit_code, 0);
    const auto whole = files_in(dir.file("whole"));

    // Each shard in a directory of its own, by option and by each job engine's variables.
    struct Shard {
        std::string args, env;
    };
    const Shard shards[] = {
        {"--shard 0/4", ""},
        {"", "SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=4"},
        {"", "SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5 SLURM_ARRAY_TASK_COUNT=4"}, // 5..8
        {"--shards 4", "JOB_COMPLETION_INDEX=3"},
    };
    std::map<std::string, std::string> together;
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(shards[k].args + shards[k].env);
        const std::string sub = "s" + std::to_string(k);
        mkdir(dir.file(sub).c_str(), 0755);
        const Result r = run("say -q -v echo --batch ../in.txt --output-dir out " + shards[k].args,
                             dir.file(sub), nullptr, shards[k].env);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (const auto &[name, bytes] : files_in(dir.file(sub + "/out"))) {
            EXPECT_EQ(together.count(name), 0u) << name << " is in two shards";
            together[name] = bytes;
            if (name != "named.wav") {
                EXPECT_EQ(std::stol(name) % 4, static_cast<long>(k)) << name;
            }
        }
    }
    EXPECT_TRUE(together == whole);
    // Line 25 names its own output: shard 1 writes it, no other shard does.
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(file_exists(dir.file("s" + std::to_string(k) + "/out/named.wav")), k == 1) << k;

    struct Bad {
        std::string args, env, message;
    };
    const Bad bad[] = {
        {"--shard 4/4", "", "--shard takes K/N with 0 <= K < N"},
        {"--shard 1", "", "--shard takes K/N"},
        {"--shards 4", "", "--shards needs JOB_COMPLETION_INDEX"},
        {"--shards 4", "JOB_COMPLETION_INDEX=4", "JOB_COMPLETION_INDEX 4 is not below --shards 4"},
        {"", "SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=4", "SLURM_ARRAY_TASK_ID 4 is not one of"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.args + b.env);
        const Result r = run("say -q -v echo --batch in.txt " + b.args, dir.path(), nullptr, b.env);
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_TRUE(contains(r.output, b.message)) << r.output;
    }
}

// The progress line needs a terminal, so script runs the command on a pseudo-terminal and records
// what it prints in the file typescript.
TEST(CliBatch, ProgressOnATerminalUpdatesOneLine) {
    TempDir dir;
    write_file(dir.file("in.txt"), lines(30, 20));
    int status = 0;
    test_util::run_output("cd '" + dir.path() + "' && BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR
                          "' script -qec \"'" + kCli +
                              "' say -v echo --batch in.txt --output-dir out -j 2\" typescript "
                              "< /dev/null > /dev/null",
                          &status);
    const std::string screen = read_file(dir.file("typescript"));
    // Each update returns to the start of the line, erases it with the escape sequence ESC [K, and
    // writes the counter, whose opening bracket ends the search text.
    const size_t first = screen.find("\r\033[K[");
    const size_t last = screen.find("\r\033[K[30/30]");
    ASSERT_NE(first, std::string::npos) << screen;
    ASSERT_NE(last, std::string::npos) << screen;
    EXPECT_TRUE(contains(screen, " s of audio/s")) << screen;
    // The next newline after the first state must be the same one as after the last. With states
    // at 100 and 900 and a newline at 960, both searches give 960; one at 500 would give 500 and
    // 960.
    EXPECT_EQ(screen.find('\n', first), screen.find('\n', last)) << "a new line before the end:\n"
                                                                  << screen;
    EXPECT_TRUE(contains(screen.substr(last), "\n")) << "the last state stays on screen";

    // -q hides it; not on a terminal there is none.
    test_util::run_output("cd '" + dir.path() + "' && BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR
                          "' script -qec \"'" + kCli +
                              "' say -q -v echo --batch in.txt --output-dir out\" quiet "
                              "< /dev/null > /dev/null",
                          &status);
    EXPECT_FALSE(contains(read_file(dir.file("quiet")), "[30/30]"));
    // The third run into the same directory: the files of the earlier ones are there, which is
    // what brings the note about replacing them.
    const Result piped = run("say -v echo --batch in.txt --output-dir out", dir.path());
    EXPECT_EQ(piped.exit_code, 0) << piped.output;
    EXPECT_FALSE(contains(piped.output, "[30/30]")) << piped.output;
    EXPECT_TRUE(contains(piped.output, "replacing files that exist")) << piped.output;
}
