// SPDX-License-Identifier: GPL-3.0-or-later
// Voices by name on the voice path, the listing, speakers by number and by name.
#include "cli_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using cli_util::contains;
using cli_util::Result;
using cli_util::run;
using test_util::link_voice;
using test_util::read_file;
using test_util::TempDir;

namespace {

// The voice path: the temporary directory first, then the build's test voices.
std::string path_env(const TempDir &voices) {
    // Directories are separated by a colon and searched in order. The single quotes keep the value
    // one shell word even if a path holds a space.
    return "BRIMLARK_VOICES='" + voices.path() + ":" BRIMLARK_VOICE_DIR "'";
}

} // namespace

// Builds a voice directory that goes ahead of the build's own, then checks that the listing, say
// and voice all resolve names through the same path.
TEST(CliVoices, FindsVoicesByNameFirstDirectoryFirstAndListsThem) {
    // Commands run in work while the voices lie in voices, so a voice can be found only by the
    // path and not by the working directory.
    TempDir voices, work;
    ASSERT_TRUE(link_voice(voices, "choir", "multi"));
    ASSERT_TRUE(link_voice(voices, "en-us", "echo"));
    ASSERT_TRUE(link_voice(voices, "single", "duration")); // hides the build's "single"
    test_util::write_file(voices.file("lonely.onnx"), "a model without its configuration");

    Result r = run("voices", work.path(), nullptr, path_env(voices));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "NAME")) << r.output;
    // Gives the listing's line for a voice, or an empty string if it has none. The newline before
    // the name and the space after it stop "single" from matching inside a longer name. It reads r
    // by reference, so it must be called before r takes the next command's result.
    auto row = [&](const std::string &name) {
        const size_t at = r.output.find("\n" + name + " ");
        return at == std::string::npos ? std::string()
                                       : r.output.substr(at + 1, r.output.find('\n', at + 1) - at - 1);
    };
    // name, language, rate, speakers, file.
    EXPECT_TRUE(contains(row("choir"), " en-us ")) << row("choir");
    EXPECT_TRUE(contains(row("choir"), " 22050 ")) << row("choir");
    EXPECT_TRUE(contains(row("choir"), " 4  ")) << row("choir");
    EXPECT_TRUE(contains(row("choir"), voices.file("choir.onnx"))) << row("choir");
    // The rate and the file path both show that the first directory's "single" won over the
    // build's.
    EXPECT_TRUE(contains(row("single"), " 16000 ")) << row("single");
    EXPECT_TRUE(contains(row("single"), voices.file("single.onnx"))) << row("single");
    // A voice from the second directory is still listed when the first has none of that name.
    EXPECT_TRUE(contains(row("demo"), "demo.onnx")) << r.output;
    EXPECT_EQ(row("lonely"), "") << "a model without a configuration is no voice";

    // -v NAME speaks with that voice; a name on no directory says where it looked.
    r = run("say -q -v single -o one.wav Hi.", work.path(), nullptr, path_env(voices));
    // The listing could be right while speaking picked another file, so the rate of the audio
    // itself is checked too.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(cli_util::soxi(work.file("one.wav")).rate, 16000);
    r = run("say -q -v nosuch Hi.", work.path(), nullptr, path_env(voices));
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(contains(r.output, "no voice named 'nosuch'")) << r.output;
    EXPECT_TRUE(contains(r.output, voices.path())) << r.output;

    // Without -v: the voice named en-us on the path.
    r = run("voice", work.path(), nullptr, path_env(voices));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "file: " + voices.file("en-us.onnx.json"))) << r.output;
    r = run("say -q -o default.wav Hi.", work.path(), nullptr, path_env(voices));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = run("say -q -v en-us -o named.wav Hi.", work.path(), nullptr, path_env(voices));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // en-us is linked to the echo voice, whose output depends on the text alone, so equal bytes
    // show that the default is that voice.
    EXPECT_EQ(read_file(work.file("default.wav")), read_file(work.file("named.wav")));

    // `voice` takes a name, a model or its configuration.
    for (const std::string &arg : {std::string("choir"), voices.file("choir.onnx"),
                                   voices.file("choir.onnx.json")}) {
        SCOPED_TRACE(arg);
        r = run("voice '" + arg + "'", work.path(), nullptr, path_env(voices));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // Numbers start at 0 and are the ones -s accepts; the three ways of naming the voice must
        // print the same list.
        EXPECT_TRUE(contains(r.output, "speakers: 4\n  0: ava\n  1: ben\n  2: cleo\n  3: dev\n"))
            << r.output;
    }
}

// The default, a number and a name are compared by the bytes of the audio they produce.
TEST(CliVoices, SpeakersByNumberOrNameAndSpeakerZeroByDefault) {
    TempDir dir;
    // Each call writes a file of its own, so an earlier result cannot pass for a new one. EXPECT
    // is used because ASSERT cannot stand in a function that returns a value.
    auto say = [&](const std::string &args, const std::string &file) {
        const Result r = run("say -q -v multi " + args + " -o " + file + " 'Hello there.'", dir.path());
        EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.output;
        return read_file(dir.file(file));
    };
    const std::string by_default = say("", "default.wav");
    // Two empty strings would compare equal, so the comparisons below need real audio to mean
    // anything.
    ASSERT_FALSE(by_default.empty());
    EXPECT_EQ(say("-s 0", "zero.wav"), by_default);
    const std::string ben = say("-s 1", "one.wav");
    // The speakers must differ, or the matches by name after this would prove nothing.
    EXPECT_NE(ben, by_default);
    EXPECT_EQ(say("-s ben", "ben.wav"), ben);
    EXPECT_EQ(say("--speaker=ben", "ben2.wav"), ben);

    struct Case {
        const char *args;
        const char *message;
    };
    // Four speakers are numbered 0 to 3, so 4 is the first number out of range. In the last case
    // -1 must be taken as the value of -s and not as another option.
    const Case cases[] = {
        {"-s 4", "voice 'multi' has speakers 0 to 3, not 4"},
        {"-s zed", "voice 'multi' has no speaker named 'zed' (it has ava, ben, cleo, dev)"},
        {"-s -1", "--speaker takes a whole number of 0 or more or a speaker name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(std::string("say -q -v multi ") + c.args + " Hi.", dir.path());
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    }
}
