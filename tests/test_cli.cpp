// SPDX-License-Identifier: GPL-3.0-or-later
// The brimlark command, run as a subprocess the way users run it.
#include "cli_util.h"
#include "socket_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using socket_util::free_port;
using test_util::file_exists;
using test_util::run_output;
using test_util::TempDir;
using test_util::voice_path;
using test_util::write_file;

using cli_util::kCli;
using cli_util::Result;
using cli_util::run;
using cli_util::soxi;
using cli_util::SoxInfo;

TEST(Cli, SaysArgumentsAndStandardInputIntoAWav) {
    TempDir dir;
    Result r = run("say -q -v demo -o hello.wav Hello world.", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const SoxInfo spoken = soxi(dir.file("hello.wav"));
    EXPECT_EQ(spoken.rate, 22050);
    EXPECT_EQ(spoken.channels, 1);
    EXPECT_EQ(spoken.bits, 16);
    EXPECT_GT(spoken.samples, 0);

    r = run("say", dir.path(), "");
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("nothing to say"), std::string::npos) << r.output;

    r = run("say -v demo -o piped.wav --speed 1.5", dir.path(), "Hello world.\n");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Wrote piped.wav"), std::string::npos) << r.output;
    // Speed 1.5 is faster: fewer samples for the same text.
    EXPECT_LT(soxi(dir.file("piped.wav")).samples, spoken.samples);

    // Without -o the speech is played, not written.
    r = run("say -q --device null Hi.", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(file_exists(dir.file("output.wav")));
}

TEST(Cli, BatchSkipsABadLineAndWritesTheOthers) {
    TempDir dir;
    write_file(dir.file("batch.txt"),
               "Plain text line.\n"
               "\n"
               "{\"text\": \"A JSON line.\", \"speed\": 1.2}\n"
               "{\"text\": 5}\n"
               "{\"text\": \"Named.\", \"output\": \"named.wav\"}\n"
               "{not json\n");
    mkdir(dir.file("out").c_str(), 0755);
    Result r = run("say -q -v demo --batch batch.txt --output-dir out", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("line 4: \"text\" must be a non-empty string; skipped"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("line 6: not a valid JSON object; skipped"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("2 of 5 lines failed"), std::string::npos) << r.output;
    EXPECT_GT(soxi(dir.file("out/0001.wav")).samples, 0);
    EXPECT_GT(soxi(dir.file("out/0003.wav")).samples, 0);
    EXPECT_GT(soxi(dir.file("out/named.wav")).samples, 0); // "output" is inside --output-dir
    EXPECT_FALSE(file_exists(dir.file("out/0004.wav")));
    EXPECT_FALSE(file_exists(dir.file("out/0006.wav")));

    // All good, from standard input: exit 0.
    r = run("say -q -v demo --batch -", dir.path(), "One.\nTwo.\n");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(file_exists(dir.file("0001.wav")));
    EXPECT_TRUE(file_exists(dir.file("0002.wav")));
}

TEST(Cli, ServeAnswersAndStopsOnSigterm) {
    const int port = free_port();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string p = std::to_string(port);
        // execl is variadic, so the end marker must be a real char pointer; a bare nullptr has
        // another type.
        execl(kCli.c_str(), kCli.c_str(), "serve", "--legacy", "-p", p.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit ends the child without flushing the stdio buffers or
        // running the exit handlers it copied from the test process.
        _exit(127);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    std::string body;
    // The server needs time to start listening, so the ping is repeated up to 100 times with a
    // pause of 100 ms before each try.
    for (int attempt = 0; attempt < 100 && body != "i am ok"; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        body = run_output("curl -s --max-time 2 " + url);
    }
    // This is not an ASSERT, because returning here would leave the server running; the stop below
    // must still happen.
    EXPECT_EQ(body, "i am ok");

    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so a server that ignores the signal
    // cannot block the test beyond ten seconds.
    while (waitpid(pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited >= 10) {
        // SIGKILL cannot be ignored, so the blocking waitpid after it returns and the child is
        // reaped before the test fails.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "serve did not stop on SIGTERM";
    }
    // A process that SIGTERM simply killed would not count as exited. This holds only if the
    // server catches the signal and ends by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(waited, 5.0) << "a stop is due within about a second";
}

// brimlark phonemes shows what the front end made of the text and where a lexicon entry
// was used; --verbose names the phonemes the voice cannot say.
TEST(Cli, PhonemesShowTheFrontEnd) {
    TempDir dir;
    write_file(dir.file("words"), "# ours\nnginx engine x\n");
    Result r = run("phonemes --lexicon words 'Dr. Smith runs nginx, for $5.'", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("text: Doctor Smith runs engine x, for five dollars.\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("lexicon: nginx (words:2)\n"), std::string::npos) << r.output;
    // A word break between the clauses.
    EXPECT_NE(r.output.find("ˈɛks fɔːɹ"), std::string::npos) << r.output;

    r = run("phonemes --lexicon missing Hi.", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("lexicon 'missing' does not exist or cannot be read"), std::string::npos)
        << r.output;

    std::string cfg = test_util::read_file(voice_path("single.onnx.json"));
    const size_t eth = cfg.find("\"\u00f0\"");
    ASSERT_NE(eth, std::string::npos);
    cfg.erase(eth, cfg.find(']', eth) + 2 - eth);
    write_file(dir.file("no_eth.json"), cfg);
    const std::string say = "say -m '" + voice_path("single.onnx") + "' -c no_eth.json -o out.wav";
    r = run(say + " --verbose 'The other one.'", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("The voice cannot say \u00f0 (dropped) in \"The other one.\""),
              std::string::npos)
        << r.output;
    r = run(say + " 'The other one.'", dir.path());
    EXPECT_EQ(r.output.find("cannot say"), std::string::npos) << r.output;
}

// SSML is read as the voice reads it: the markup applied, not read aloud; malformed markup
// is refused with its place in the caller's text.
TEST(Cli, PhonemesOfSsml) {
    const Result plain = run("phonemes 'Hello there.'");
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    const std::string plain_ids = plain.output.substr(plain.output.find("ids ("));
    for (const char *args : {"phonemes '<speak>Hello there.</speak>'", "phonemes --ssml 'Hello <mark name=\"a\"/>there.'"}) {
        const Result r = run(args);
        ASSERT_EQ(r.exit_code, 0) << args << ": " << r.output;
        EXPECT_EQ(r.output.find("spˈiːk"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(plain_ids), std::string::npos) << args << ": " << r.output;
    }
    const Result spelled = run("phonemes --ssml '<say-as interpret-as=\"characters\">ab</say-as>'");
    EXPECT_NE(spelled.output.find("phonemes (8): ˈeɪ bˈiː\n"), std::string::npos) << spelled.output;
    const Result bad = run("phonemes --ssml 'Hello <b>there'");
    EXPECT_EQ(bad.exit_code, 1) << bad.output;
    EXPECT_NE(bad.output.find("SSML:"), std::string::npos) << bad.output;
}

TEST(Cli, InspectsPhonemesAndVoices) {
    Result r = run("phonemes Hello.");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("voice: en-us\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("phonemes ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ids ("), std::string::npos) << r.output;
    // The same text on standard input, or from a file, gives the same answer.
    TempDir dir;
    write_file(dir.file("text.txt"), "Hello.");
    for (const std::string &args : {std::string("phonemes"), std::string("phonemes -f text.txt")}) {
        SCOPED_TRACE(args);
        const Result piped = run(args, dir.path(), "Hello.");
        EXPECT_EQ(piped.exit_code, 0) << piped.output;
        // The outputs are compared whole, so the voice, the phonemes and the ids must all agree
        // with the first run.
        EXPECT_EQ(piped.output, r.output);
    }

    r = run("voice '" + voice_path("duration.onnx.json") + "'");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // This voice has a rate of 16000, unlike the 22050 of the demo voice, so the value must come
    // from the named file.
    EXPECT_NE(r.output.find("sample_rate: 16000\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("voice: en-us\n"), std::string::npos) << r.output;
}

TEST(Cli, UsageErrorsExitWithTwoAndNameTheProblem) {
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"", "usage: brimlark"},
        {"sing", "unknown command 'sing'\nTry"}, // too far from any command for a guess
        {"sya", "unknown command 'sya'; did you mean 'say'?"},
        {"serv", "did you mean 'serve'?"},
        {"voise", "did you mean 'voice'?"},
        {"say --loud Hi", "unknown option '--loud'"},
        {"say -m /nonexistent/voice.onnx Hi", "model file '/nonexistent/voice.onnx' does not exist"},
        {"say --speed fast Hi", "--speed takes a number from 0.05 to 20 (2 is twice as fast), not 'fast'"},
        {"say --speaker -3 Hi", "--speaker takes a whole number of 0 or more"},
        {"say -o", "option --output needs a value"},
        {"say --batch x.txt Hi", "give either --batch or a text"},
        {"serve -p 70000", "--port takes a number from 0 to 65535, not '70000'"},
        {"phonemes", "give a text"},
        {"voice /nonexistent.json", "configuration file '/nonexistent.json' does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }

    // A model that is no model: the library says why, the command fails with 1.
    const Result r = run("say -q -m '" + voice_path("not_a_model.onnx") + "' -o /dev/null Hi");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("cannot load the voice"), std::string::npos) << r.output;
}

TEST(Cli, HelpAndVersion) {
    // Help wins over the rest of the line: "--batch x --help" succeeds although no file x is set
    // up.
    for (const char *args : {"--help", "say --help", "say --batch x --help", "serve --help",
                             "phonemes --help", "voices --help", "voice --help"}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("usage: brimlark"), std::string::npos) << r.output;
    }
    // The say help tells speed from length scale, and where -v went.
    const Result say = run("say --help");
    EXPECT_NE(say.output.find("2 is twice as fast"), std::string::npos) << say.output;
    EXPECT_NE(say.output.find("--verbose"), std::string::npos) << say.output;

    // The library's version, the HTTP protocol's and the dependencies', each explained.
    const Result r = run("--version");
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // newlines in the next two searches likewise tie each text to the start of a later line.
    EXPECT_EQ(r.output.rfind(std::string("brimlark ") + BRIMLARK_VERSION + " (", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("\nHTTP protocol 1.0.0-c ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nONNX Runtime "), std::string::npos) << r.output;
}
