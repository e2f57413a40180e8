// SPDX-License-Identifier: GPL-3.0-or-later
// The server's opt-in safe mode: the options call, the bind address, /shutdown turned off and
// fileName confined to an output directory, over loopback with the echo voice.
#include "classic/server.h"
#include "socket_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace socket_util;
using test_util::capture_stderr;

// Puts the defaults back however the test ends, so that no other test inherits its options.
struct DefaultOptionsAfter {
    // Declare it first in a test: locals are destroyed in reverse order, so a ServerThread
    // declared later is gone before the options are reset.
    ~DefaultOptionsAfter() { EXPECT_EQ(tts_server_set_options(nullptr), 0); }
};

// Sets the options, expecting success.
testing::AssertionResult set(const char *address, const char *dir, int allow_shutdown) {
    // Filled from the defaults first, so a field that is not set below keeps its default value.
    tts_server_options options = tts_server_default_options();
    options.bind_address = address;
    options.output_dir = dir;
    options.allow_shutdown = allow_shutdown;
    std::string log;
    int rc = -1;
    log = capture_stderr([&] { rc = tts_server_set_options(&options); });
    // The captured log goes into the failure message, so an ASSERT_TRUE(set(...)) that fails
    // prints the reason the library gave.
    if (rc != 0)
        return testing::AssertionFailure() << "tts_server_set_options failed: " << log;
    return testing::AssertionSuccess();
}

// Whether a client reaches port on the given local address.
bool reachable(const char *address, int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    // The port comes from loopback(); inet_pton then replaces only the host part of the address.
    sockaddr_in addr = loopback(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

TEST(ServerOptions, DefaultsAreTheClassicBehaviour) {
    const tts_server_options options = tts_server_default_options();
    EXPECT_EQ(options.bind_address, nullptr);
    EXPECT_EQ(options.output_dir, nullptr);
    EXPECT_EQ(options.allow_shutdown, 1);
}

TEST(ServerOptions, BadAddressOrDirectoryIsRefusedAndChangesNothing) {
    DefaultOptionsAfter restore;
    test_util::TempDir dir;
    test_util::write_file(dir.file("file"), "x");
    // An address other than the default null is set first. Had a refused call reset the options or
    // stored half of them, the listening line at the end would show another address.
    ASSERT_TRUE(set("127.0.0.1", nullptr, 1));
    const struct {
        const char *address;
        std::string dir;
        std::string message;
    } cases[] = {
        {"localhost", "", "Server options: \"localhost\" is not an IPv4 address\n"},
        {"::1", "", "Server options: \"::1\" is not an IPv4 address\n"},
        {"127.0.0", "", "Server options: \"127.0.0\" is not an IPv4 address\n"},
        {"127.0.0.1 ", "", "Server options: \"127.0.0.1 \" is not an IPv4 address\n"},
        {"256.0.0.1", "", "Server options: \"256.0.0.1\" is not an IPv4 address\n"},
        {"", "", "Server options: \"\" is not an IPv4 address\n"},
        {nullptr, dir.file("missing"),
         "Server options: output directory " + dir.file("missing") +
             ": No such file or directory\n"},
        {nullptr, dir.file("file"),
         "Server options: output directory " + dir.file("file") + ": Not a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << (c.address ? c.address : "(null)")
                                        << ", directory \"" << c.dir << "\"");
        tts_server_options options = tts_server_default_options();
        options.bind_address = c.address;
        // An empty directory in the table is passed as null, which means no directory, so such a
        // row tests the address alone. The c_str() pointer stays valid because the table outlives
        // the call.
        options.output_dir = c.dir.empty() ? nullptr : c.dir.c_str();
        // Starts at the success value, so the -1 expected below can only come from the call
        // itself.
        int rc = 0;
        const std::string log = capture_stderr([&] { rc = tts_server_set_options(&options); });
        EXPECT_EQ(rc, -1);
        // The whole log is compared, not searched: a refusal prints this one line and nothing
        // else.
        EXPECT_EQ(log, c.message);
    }
    // Still the address set before the failures.
    ServerThread server;
    const std::string log = capture_stderr([&] { ASSERT_TRUE(server.start()); });
    EXPECT_NE(log.find("TTS server listening on http://127.0.0.1:"), std::string::npos) << log;
}

// With 127.0.0.1 the server is not reached on another local address; by default it is.
TEST(ServerOptions, BindAddressLimitsWhereTheServerIsReached) {
    DefaultOptionsAfter restore;
    {
        // The first server runs with the default options in a scope of its own, so it is gone
        // before the address is changed for the second one.
        ServerThread server;
        capture_stderr([&] { ASSERT_TRUE(server.start()); });
        EXPECT_TRUE(reachable("127.0.0.2", server.port()));
    }
    ASSERT_TRUE(set("127.0.0.1", nullptr, 1));
    ServerThread server;
    const std::string log = capture_stderr([&] { ASSERT_TRUE(server.start()); });
    EXPECT_NE(log.find("TTS server listening on http://127.0.0.1:" +
                       std::to_string(server.port()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(reachable("127.0.0.2", server.port()));
    EXPECT_EQ(exchange(server.port(), "GET /ping HTTP/1.1\r\n\r\n"), response(200, "i am ok"));
}

TEST(ServerOptions, ShutdownRouteCanBeTurnedOff) {
    DefaultOptionsAfter restore;
    ASSERT_TRUE(set(nullptr, nullptr, 0));
    ServerThread server;
    ASSERT_TRUE(server.start());
    std::string answer;
    const std::string log = capture_stderr(
        [&] { answer = exchange(server.port(), "GET /shutdown HTTP/1.1\r\n\r\n"); });
    EXPECT_EQ(answer, response(403, "Forbidden"));
    EXPECT_EQ(log, "GET /shutdown refused: the server runs with /shutdown turned off\n");
    // The 403 alone does not prove that the server stays up, since a stop could follow the answer.
    // It gets 600 ms to show itself, and then /ping must still work.
    EXPECT_FALSE(server.wait(600ms)) << "the server stopped";
    EXPECT_EQ(exchange(server.port(), "GET /ping HTTP/1.1\r\n\r\n"), response(200, "i am ok"));
    tts_shutdown(); // the host still can
    EXPECT_EQ(server.finish(), std::optional<int>(0));
}

// fileName confined to a directory: what is written where, and what is refused.
class ConfinedServer : public testing::Test {
  protected:
    void SetUp() override {
        // Comes before the load so that the fixture does not depend on a voice an earlier test in
        // this process left loaded.
        tts_cleanup();
        int rc = -1;
        capture_stderr([&] {
            rc = tts_load_model(test_util::voice_path("echo.onnx").c_str(), nullptr, nullptr);
        });
        // A skip leaves SetUp here, before the server starts, and the test body does not run.
        // TearDown still does.
        if (rc != 0)
            GTEST_SKIP() << "the engine cannot load the echo voice yet";
        out_ = dir_.file("out");
        outside_ = dir_.file("outside");
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((out_ + "/sub").c_str(), 0755), 0);
        // kept.wav is what file_out.wav points to. Its text is compared after the requests, so a
        // write through that link would be noticed.
        test_util::write_file(outside_ + "/kept.wav", "kept");
        test_util::write_file(out_ + "/inside.wav", "old");
        // Three links lead out of the directory: to a directory, to an existing file and to a name
        // that does not exist yet. Opening the last one for writing would create outside/new.wav,
        // which a check of existing files alone would miss.
        ASSERT_EQ(symlink(outside_.c_str(), (out_ + "/dir_out").c_str()), 0);
        ASSERT_EQ(symlink((outside_ + "/kept.wav").c_str(), (out_ + "/file_out.wav").c_str()), 0);
        ASSERT_EQ(symlink((outside_ + "/new.wav").c_str(), (out_ + "/dangling.wav").c_str()), 0);
        // These two targets are relative, so they resolve inside out_ and must stay usable: links
        // as such are not refused.
        ASSERT_EQ(symlink("sub", (out_ + "/sub_link").c_str()), 0);
        ASSERT_EQ(symlink("inside.wav", (out_ + "/inside_link.wav").c_str()), 0);
        // A plain open of a FIFO for writing waits for a reader, so a server that treated it as a
        // normal file would hang on the request.
        ASSERT_EQ(mkfifo((out_ + "/fifo.wav").c_str(), 0600), 0);
        // A relative directory is made absolute when set.
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // EXPECT and not ASSERT, so that the chdir back runs even if the options are refused. The
        // server starts only after the return, with a working directory that is no longer the
        // parent of "out".
        EXPECT_TRUE(set(nullptr, "out", 1));
        EXPECT_EQ(chdir(cwd_), 0);
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        // The order matters: the server is told to stop and its thread is waited for before the
        // options are reset and the engine is unloaded under it.
        tts_shutdown();
        server_.finish();
        tts_server_set_options(nullptr);
        tts_cleanup();
    }

    // The query is appended directly to "text=Hi", so it is either empty or begins with "&". It is
    // not encoded here: a caller writes special characters as %0A and the like.
    std::string tts(const std::string &query, std::string *log = nullptr) {
        std::string answer;
        const std::string out = capture_stderr([&] {
            answer = exchange(server_.port(), "GET /tts?text=Hi" + query + " HTTP/1.1\r\n\r\n");
        });
        if (log != nullptr)
            *log = out;
        return answer;
    }

    test_util::TempDir dir_;
    std::string out_, outside_;
    char cwd_[4096] = {};
    ServerThread server_;
};

TEST_F(ConfinedServer, NamesInsideAreWrittenThereAndOthersRefused) {
    const std::string kForbidden = response(403, "Forbidden");
    const std::string kFailed = response(500, "TTS synthesis failed");
    const struct {
        std::string name;
        std::string expected;
        std::string written; // inside out_, when the answer is 200
    } cases[] = {
        // Written, relative to the directory, not to the working directory.
        {"plain.wav", response(200, "plain.wav"), "plain.wav"},
        {"sub/deeper.wav", response(200, "sub/deeper.wav"), "sub/deeper.wav"},
        {"./sub//dot.wav", response(200, "./sub//dot.wav"), "sub/dot.wav"},
        {"sub_link/via.wav", response(200, "sub_link/via.wav"), "sub/via.wav"},
        {"inside_link.wav", response(200, "inside_link.wav"), "inside_link.wav"},
        // Refused: a way out of it.
        {"../x.wav", kForbidden, ""},
        {"../outside/x.wav", kForbidden, ""},
        {"a/../../x.wav", kForbidden, ""},
        {"sub/../x.wav", kForbidden, ""}, // no ".." at all, even one that stays inside
        {"..", kForbidden, ""},
        {"/etc/x.wav", kForbidden, ""},
        {outside_ + "/x.wav", kForbidden, ""},
        {"dir_out/x.wav", kForbidden, ""},
        {"file_out.wav", kForbidden, ""},
        {"dangling.wav", kForbidden, ""},
        // Inside, but nothing a WAV can be written to.
        {"", kFailed, ""},
        {"sub", kFailed, ""},
        {"sub/", kFailed, ""},
        {".", kFailed, ""},
        {"fifo.wav", kFailed, ""},
        {"missing/x.wav", kFailed, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("fileName \"" + c.name + "\"");
        std::string log;
        // The answer repeats the name as it was asked for, while the file lands at the resolved
        // path: "./sub//dot.wav" comes back unchanged but is read from sub/dot.wav.
        EXPECT_EQ(tts("&fileName=" + c.name, &log), c.expected) << log;
        if (!c.written.empty()) {
            // inside.wav held "old" before, so for inside_link.wav the RIFF mark proves that new
            // audio was written and not just that a file is there.
            EXPECT_EQ(test_util::read_file(out_ + "/" + c.written).compare(0, 4, "RIFF"), 0);
        }
    }
    // Nothing came out of the directory, and what lay outside is as it was.
    EXPECT_EQ(test_util::read_file(outside_ + "/kept.wav"), "kept");
    // These are the places the refused names lead to: outside/x.wav for dir_out/x.wav and the
    // absolute name, outside/new.wav for dangling.wav, and x.wav beside out_ for ../x.wav.
    EXPECT_FALSE(test_util::file_exists(outside_ + "/x.wav"));
    EXPECT_FALSE(test_util::file_exists(outside_ + "/new.wav"));
    EXPECT_FALSE(test_util::file_exists(dir_.file("x.wav")));
    // lstat looks at the name itself. A FIFO still there means that the failed request did not
    // replace it with a regular file.
    struct stat st {};
    ASSERT_EQ(lstat((out_ + "/fifo.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ConfinedServer, RefusalIsLoggedWithTheName) {
    std::string log;
    // %0A is decoded to a line break, and the log must show it as the two characters \n. Otherwise
    // a file name could add a line of its own to the log.
    EXPECT_EQ(tts("&fileName=../a%0Ab.wav", &log), response(403, "Forbidden"));
    EXPECT_NE(log.find("[TTS] file \"../a\\nb.wav\" is not a relative name inside " + out_ +
                       ": refused\n"),
              std::string::npos)
        << log;
}

TEST_F(ConfinedServer, DefaultNameLandsInTheDirectory) {
    // With the parent of out_ as working directory, a default name taken relative to it would
    // create output.wav there, which the last check rules out. The directory belongs to the whole
    // process, server thread included, so it is put back before the checks.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const std::string answer = tts("");
    ASSERT_EQ(chdir(cwd_), 0);
    EXPECT_EQ(answer, response(200, "output.wav"));
    EXPECT_TRUE(test_util::file_exists(out_ + "/output.wav"));
    EXPECT_FALSE(test_util::file_exists(dir_.file("output.wav")));
}

} // namespace
