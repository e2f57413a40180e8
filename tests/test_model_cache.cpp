// SPDX-License-Identifier: GPL-3.0-or-later
// The cache of optimised models: whatever state an entry is in, a voice loads and speaks
// exactly as it does without the cache, and a bad entry is written again whole.
#include "brimlark.h"
#include "model_cache.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using test_util::TempDir;

namespace {

constexpr char kText[] = "The cache keeps the optimised graph. Does it speak the same?";

// The source tree's demo voice, whose optimisations change its graph the most.
std::string demo_voice() {
    const std::string source = __FILE__;
    return source.substr(0, source.find_last_of('/')) + "/../voices/en-us.onnx";
}

// XDG_CACHE_HOME (and BRIMLARK_MODEL_CACHE) for one test, restored after it.
class CacheEnv {
  public:
    explicit CacheEnv(const std::string &dir) { setenv("XDG_CACHE_HOME", dir.c_str(), 1); }
    ~CacheEnv() {
        unsetenv("XDG_CACHE_HOME");
        unsetenv("BRIMLARK_MODEL_CACHE");
        model_cache_set_runtime_version(nullptr);
    }
};

// The voice's audio of kText, loaded with the cache as the environment says; empty when
// the voice does not load or speak.
std::vector<int16_t> speak(const std::string &model) {
    brimlark_voice *voice = brimlark_voice_load(model.c_str(), nullptr);
    if (voice == nullptr)
        return {};
    int16_t *samples = nullptr;
    size_t count = 0;
    std::vector<int16_t> out;
    if (brimlark_synthesize_to_buffer(voice, kText, nullptr, &samples, &count) == BRIMLARK_OK)
        out.assign(samples, samples + count);
    brimlark_free(samples);
    brimlark_voice_free(voice);
    return out;
}

std::vector<int16_t> speak_uncached(const std::string &model) {
    setenv("BRIMLARK_MODEL_CACHE", "0", 1);
    std::vector<int16_t> out = speak(model);
    unsetenv("BRIMLARK_MODEL_CACHE");
    return out;
}

// The entry's path for the model under the current environment, and its key.
std::string entry_path(const std::string &model, uint64_t *key) {
    return model_cache_path(model.c_str(), key);
}

bool entry_valid(const std::string &path, uint64_t key) { return model_cache_valid(path, key); }

} // namespace

// Each state an entry can be found in: the voice speaks as it does uncached, and the
// entry is whole afterwards.
TEST(ModelCache, AnyEntryGivesTheUncachedAudioAndEndsWhole) {
    const std::string model = demo_voice();
    const std::vector<int16_t> reference = speak_uncached(model);
    ASSERT_FALSE(reference.empty()) << brimlark_last_error();

    // Another model's whole entry, planted under this model's name: used, it would speak
    // as that model does.
    TempDir other_dir;
    std::string other_entry;
    {
        CacheEnv env(other_dir.path());
        ASSERT_FALSE(speak(test_util::voice_path("multi.onnx")).empty());
        uint64_t key = 0;
        other_entry = test_util::read_file(entry_path(test_util::voice_path("multi.onnx"), &key));
        ASSERT_TRUE(entry_valid(entry_path(test_util::voice_path("multi.onnx"), &key), key));
    }

    struct Case {
        const char *name;
        // Changes the whole entry of this model, as the first load wrote it.
        std::string (*damage)(const std::string &entry, const std::string &other);
    };
    const Case cases[] = {
        {"missing", nullptr},
        {"whole", [](const std::string &e, const std::string &) { return e; }},
        {"empty", [](const std::string &, const std::string &) { return std::string(); }},
        {"truncated to half", [](const std::string &e, const std::string &) { return e.substr(0, e.size() / 2); }},
        {"its property cut off", [](const std::string &e, const std::string &) { return e.substr(0, e.size() - 68); }},
        {"one byte of the graph flipped",
         [](const std::string &e, const std::string &) {
             std::string d = e;
             d[d.size() / 3] = static_cast<char>(d[d.size() / 3] ^ 0x40);
             return d;
         }},
        {"another model's entry", [](const std::string &, const std::string &o) { return o; }},
        {"not a model at all", [](const std::string &, const std::string &) { return std::string(4096, 'x'); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CacheEnv env(dir.path());
        uint64_t key = 0;
        const std::string path = entry_path(model, &key);
        ASSERT_FALSE(path.empty());
        if (c.damage != nullptr) {
            ASSERT_EQ(speak(model), reference) << "the load that fills the cache";
            test_util::write_file(path, c.damage(test_util::read_file(path), other_entry));
        }
        EXPECT_EQ(speak(model), reference);
        EXPECT_TRUE(entry_valid(path, key));
        EXPECT_EQ(test_util::dir_names(dir.path() + "/brimlark/models").size(), 1u)
            << "no temporary left beside the entry";
    }
}

// An entry written by another runtime version is not taken: the key differs, and an entry
// copied over under this version's name fails its check and is written again.
TEST(ModelCache, AnotherRuntimeVersionsEntryIsNotUsed) {
    const std::string model = demo_voice();
    const std::vector<int16_t> reference = speak_uncached(model);
    ASSERT_FALSE(reference.empty()) << brimlark_last_error();
    TempDir dir;
    CacheEnv env(dir.path());
    model_cache_set_runtime_version("0.0.1-older");
    ASSERT_EQ(speak(model), reference);
    uint64_t older_key = 0;
    const std::string older = entry_path(model, &older_key);
    ASSERT_TRUE(entry_valid(older, older_key));

    model_cache_set_runtime_version(nullptr);
    uint64_t key = 0;
    const std::string path = entry_path(model, &key);
    EXPECT_NE(path, older);
    EXPECT_FALSE(entry_valid(older, key));
    test_util::write_file(path, test_util::read_file(older));
    EXPECT_EQ(speak(model), reference);
    EXPECT_TRUE(entry_valid(path, key)) << "written again for this version";
    EXPECT_TRUE(entry_valid(older, older_key)) << "the other version's entry is left alone";
}

// No usable cache directory: the voice loads from its model as before.
TEST(ModelCache, AnUnusableCacheDirectoryOnlyCostsTheCache) {
    const std::string model = demo_voice();
    const std::vector<int16_t> reference = speak_uncached(model);
    ASSERT_FALSE(reference.empty()) << brimlark_last_error();
    TempDir home; // whose .cache is a file, so that ~/.cache/brimlark cannot be made
    test_util::write_file(home.file(".cache"), "not a directory");
    const char *saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    for (const std::string &xdg : {home.file(".cache"), std::string("relative/dir"), std::string()}) {
        SCOPED_TRACE("XDG_CACHE_HOME=" + xdg);
        CacheEnv env(xdg);
        EXPECT_EQ(speak(model), reference);
    }
    setenv("HOME", saved_home.c_str(), 1);
}

// Processes filling one entry at once all speak, and leave one whole entry.
TEST(ModelCache, ProcessesFillingTheCacheAtOnceAllWork) {
    const std::string cli = BRIMLARK_CLI;
    if (cli.empty())
        GTEST_SKIP() << "the brimlark command is not built";
    const std::string model = demo_voice();
    TempDir out;
    const std::string reference = out.file("reference.wav");
    int status = -1;
    test_util::run_output("BRIMLARK_MODEL_CACHE=0 " + test_util::shell_quoted(cli) + " say -m " +
                              test_util::shell_quoted(model) + " -o " + test_util::shell_quoted(reference) +
                              " 'Two at once.' 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    constexpr int kProcesses = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        std::string cmd;
        for (int i = 0; i < kProcesses; ++i)
            cmd += "XDG_CACHE_HOME=" + test_util::shell_quoted(dir.path()) + " " +
                   test_util::shell_quoted(cli) + " say -m " + test_util::shell_quoted(model) +
                   " -o " + test_util::shell_quoted(out.file(std::to_string(i) + ".wav")) +
                   " 'Two at once.' >/dev/null 2>&1 || echo failed " + std::to_string(i) + " & ";
        const std::string printed = test_util::run_output("{ " + cmd + "wait; } 2>&1");
        EXPECT_EQ(printed, "");
        for (int i = 0; i < kProcesses; ++i)
            EXPECT_EQ(test_util::read_file(out.file(std::to_string(i) + ".wav")),
                      test_util::read_file(reference))
                << "process " << i;
        setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
        uint64_t key = 0;
        const std::string path = entry_path(model, &key);
        unsetenv("XDG_CACHE_HOME");
        EXPECT_TRUE(entry_valid(path, key));
        EXPECT_EQ(test_util::dir_names(dir.path() + "/brimlark/models").size(), 1u);
    }
}
