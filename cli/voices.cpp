// SPDX-License-Identifier: GPL-3.0-or-later
// Finding voices on disk: the search path, the voices of one directory, lookup by name.
#include "voices.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a voice's name or path into its model and configuration paths. voice_search_path() builds
// the ordered list of directories from the environment, the program's location and the build-time
// macros, and it is rebuilt on each call, so nothing is cached. Listing and lookup by name both go
// through voice_in_directory(), which accepts a voice only if both of its files are readable, and
// both let the earlier directory win. default_voice() is two such lookups in a row.
constexpr std::string_view kModelSuffix = ".onnx";
constexpr const char *kDefaultVoice = "en-us";
constexpr const char *kFallbackVoice = "demo";

// The size test guards the subtraction, which would wrap for a string shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The directory of the running program, "" when /proc cannot tell.
std::string program_dir() {
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<size_t>(n));
    // "/usr/bin/brimlark" becomes "/usr/bin".
    return dir.substr(0, dir.find_last_of('/'));
}

// ~/.local/share, or $XDG_DATA_HOME when the user set one (the XDG base directory rule).
std::string user_data_dir() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and HOME is used instead. With neither usable the result
    // is empty, and the search path leaves this entry out.
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return {};
    return std::string(home) + "/.local/share";
}

std::string installed_voice_dir() {
    const std::string share = BRIMLARK_INSTALL_VOICE_DIR;
    if (!share.empty() && share[0] == '/')
        return share;
    // <prefix>/bin/brimlark beside <prefix>/share.
    const std::string bin = program_dir();
    // Cuts the last component off the program's directory: a program in /opt/b/bin with a share of
    // "share/x" gives /opt/b/share/x. An unknown program directory has no slash and yields "".
    const size_t slash = bin.find_last_of('/');
    return slash == std::string::npos ? std::string() : bin.substr(0, slash) + "/" + share;
}

std::optional<voice_files> voice_in_directory(const std::string &dir, const std::string &name) {
    voice_files v{name, dir + "/" + name + std::string(kModelSuffix), ""};
    v.config_path = v.model_path + ".json";
    // A model without its JSON, or the reverse, does not count as a voice, so the search moves on
    // to the next directory.
    if (!readable_file(v.model_path) || !readable_file(v.config_path))
        return std::nullopt;
    return v;
}

} // namespace

bool readable_file(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a model counts, while a directory named like one
    // does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

std::vector<std::string> voice_search_path() {
    std::vector<std::string> dirs;
    auto add = [&dirs](std::string dir) {
        // Trailing slashes go before the comparison so that "/v/" and "/v" count as one directory;
        // the size test keeps "/" itself.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(std::move(dir));
    };
    if (const char *env = std::getenv("BRIMLARK_VOICES")) {
        std::string_view rest(env);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            // Without a colon the substring is the whole rest. Empty entries are dropped by add(),
            // so "a::b" gives a and b.
            add(std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (const std::string data = user_data_dir(); !data.empty())
        add(data + "/brimlark/voices");
    if (const std::string installed = installed_voice_dir(); !installed.empty())
        add(installed);
    add(BRIMLARK_SOURCE_VOICE_DIR);
    add(BRIMLARK_BUILD_VOICE_DIR);
    return dirs;
}

std::vector<voice_files> voices_in_directory(const std::string &dir) {
    std::vector<voice_files> voices;
    // The unique_ptr closes the directory on each return, and calls nothing when opendir failed. A
    // missing directory simply has no voices.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return voices;
    while (const dirent *entry = readdir(d.get())) {
        const std::string_view file = entry->d_name;
        // Passes over the "en-us.onnx.json" files, a bare ".onnx" that would leave an empty name,
        // and hidden files.
        if (!ends_with(file, kModelSuffix) || file.size() == kModelSuffix.size() || file[0] == '.')
            continue;
        const std::string name(file.substr(0, file.size() - kModelSuffix.size()));
        if (auto v = voice_in_directory(dir, name))
            voices.push_back(std::move(*v));
    }
    // readdir promises no order.
    std::sort(voices.begin(), voices.end(),
              [](const voice_files &a, const voice_files &b) { return a.name < b.name; });
    return voices;
}

std::vector<voice_files> voices_on_search_path() {
    std::vector<voice_files> all;
    for (const std::string &dir : voice_search_path()) {
        for (voice_files &v : voices_in_directory(dir)) {
            // Matches find_voice(), which also stops at the first directory, so the file listed
            // for a name is the one a lookup opens.
            const bool seen = std::any_of(all.begin(), all.end(),
                                          [&v](const voice_files &w) { return w.name == v.name; });
            if (!seen)
                all.push_back(std::move(v));
        }
    }
    return all;
}

std::optional<voice_files> find_voice(const std::string &name_or_path, std::string *error) {
    // "en-us.onnx" is therefore a file relative to the current directory, and only "en-us" is
    // searched for.
    if (name_or_path.find('/') != std::string::npos || ends_with(name_or_path, kModelSuffix)) {
        if (!readable_file(name_or_path)) {
            *error = "model file '" + name_or_path + "' does not exist or cannot be read";
            return std::nullopt;
        }
        // Without a slash, npos + 1 is 0 and the whole string is kept. "v/en-us.onnx" gives the
        // name "en-us".
        std::string name = name_or_path.substr(name_or_path.find_last_of('/') + 1);
        if (ends_with(name, kModelSuffix))
            name.resize(name.size() - kModelSuffix.size());
        // The configuration path is derived but not checked here; a caller must be ready for it to
        // be missing.
        return voice_files{name, name_or_path, name_or_path + ".json"};
    }
    const std::vector<std::string> dirs = voice_search_path();
    for (const std::string &dir : dirs)
        if (auto v = voice_in_directory(dir, name_or_path))
            return v;
    std::string tried;
    for (const std::string &dir : dirs)
        tried += (tried.empty() ? "" : ", ") + dir;
    *error = "no voice named '" + name_or_path + "' (looked for " + name_or_path +
             ".onnx with its .onnx.json in " + tried + "; 'brimlark voices' lists them)";
    return std::nullopt;
}

std::optional<voice_files> default_voice(std::string *error) {
    // The first miss is expected and its message dropped. If the fallback fails too, its message
    // is replaced by one that names both voices.
    std::string ignored;
    if (auto v = find_voice(kDefaultVoice, &ignored))
        return v;
    if (auto v = find_voice(kFallbackVoice, error))
        return v;
    *error = "no default voice: neither '" + std::string(kDefaultVoice) + "' nor '" +
             kFallbackVoice + "' is on the voice path (set BRIMLARK_VOICES or use -m)";
    return std::nullopt;
}
