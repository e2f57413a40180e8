// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark say with its text on standard input or in a file: the voice loads while the text
// arrives, and what is reported when both are wrong stays what it was when the voice loaded
// after the text.
#include "cli_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

using cli_util::contains;
using cli_util::Result;
using cli_util::run;
using test_util::read_file;
using test_util::TempDir;
using test_util::write_file;

namespace {

const std::string kDemo = "say -q -v demo ";

// Runs `brimlark ARGS` in dir as cli_util::run does, with the file `input` (in dir) on its
// standard input, whatever bytes it holds.
Result run_with_input(const std::string &args, const TempDir &dir, const std::string &input) {
    int status = 0;
    const std::string out = test_util::run_output(
        "cd '" + dir.path() + "' && env BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR
        "' XDG_DATA_HOME=/nonexistent '" + cli_util::kCli + "' " + args + " < '" + input + "' 2>&1",
        &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace

TEST(CliSayPipe, ATextThatArrivesLateIsSpokenAsTheSameTextGivenAsWords) {
    TempDir dir;
    const Result words = run(kDemo + "-o words.wav 'The ferry left at seven.'", dir.path());
    ASSERT_EQ(words.exit_code, 0) << words.output;
    // The writer waits before its text and again before its end, well past the voice's load.
    int status = 0;
    const std::string out = test_util::run_output(
        "cd '" + dir.path() + "' && (sleep 0.3; printf 'The ferry '; sleep 0.2; printf 'left at seven.') | "
        "env BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' XDG_DATA_HOME=/nonexistent '" + cli_util::kCli +
            "' " + kDemo + "-o piped.wav 2>&1",
        &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(read_file(dir.file("piped.wav")), read_file(dir.file("words.wav")));
}

TEST(CliSayPipe, ABadTextIsReportedBeforeAVoiceThatCannotLoad) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string text; // standard input and, for the same case, a file
        const char *voice;
        int exit_code;
        const char *message;
    };
    const Case cases[] = {
        {"blank text, missing voice", "  \n", "nosuch", 2, "nothing to say"},
        {"a NUL byte, missing voice", std::string("Hi\0there.", 9), "nosuch", 1,
         "holds a NUL byte at byte 2"},
        {"good text, missing voice", "Hello there.", "nosuch", 2, "no voice named 'nosuch'"},
        {"good text, voice that fails to load", "Hello there.", "not_a_model", 1,
         "cannot load the voice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in.txt"), c.text);
        for (const std::string &source : {std::string("-f in.txt"), std::string("-f -")}) {
            SCOPED_TRACE(source);
            const Result r = run_with_input("say -q -v " + std::string(c.voice) + " " + source +
                                                " -o x.wav",
                                            dir, "in.txt");
            EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
            EXPECT_TRUE(contains(r.output, c.message)) << r.output;
            EXPECT_FALSE(test_util::file_exists(dir.file("x.wav")));
        }
    }
}
