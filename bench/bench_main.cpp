// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark_bench: the library's cost beside that of its dependencies, measured side by side
// in one run. Every figure is a ratio of times taken back to back in the same process (or,
// for memory, of sibling processes), so that the machine's speed cancels out.
//
//     brimlark_bench [--library-log=PATH] [Google Benchmark flags]
//
// Prints Google Benchmark's table, then the figures with their targets. The library's own
// lines on standard error go to the log (brimlark-bench-library.log by default).
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char kLogFlag[] = "--library-log=";
constexpr const char kDefaultLog[] = "brimlark-bench-library.log";

std::string g_library_log = kDefaultLog;
std::vector<std::string> g_errors;

// The first "model name" line of /proc/cpuinfo.
std::string cpu_model() {
    FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr)
        return "unknown";
    char line[512];
    std::string model = "unknown";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) != 0)
            continue;
        const char *colon = std::strchr(line, ':');
        if (colon != nullptr) {
            model = colon + 1 + std::strspn(colon + 1, " \t");
            model.erase(model.find_last_not_of("\r\n") + 1);
        }
        break;
    }
    std::fclose(f);
    return model;
}

// The library writes its progress lines to standard error; during the measurements they
// go to the log file, as they would in a host that logs to a file.
bool redirect_library_stderr() {
    const int fd = ::open(g_library_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open the library log %s: %s\n", g_library_log.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fflush(stderr);
    const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

// Takes --library-log=PATH out of argv before Google Benchmark sees the rest.
void take_own_flags(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], kLogFlag, sizeof kLogFlag - 1) == 0)
            g_library_log = argv[i] + sizeof kLogFlag - 1;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    argv[kept] = nullptr;
}

} // namespace

const std::string &bench_library_log() { return g_library_log; }

void bench_skip(benchmark::State &state, const std::string &why) {
    g_errors.push_back(why);
    state.SkipWithError(g_errors.back().c_str());
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::strncmp(argv[1], kMemoryChildFlag, std::strlen(kMemoryChildFlag)) == 0)
        return memory_child_main(argc, argv);

    take_own_flags(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const std::string machine = std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (nproc), " +
                                cpu_model();
    std::printf("machine: %s\n", machine.c_str());
    std::printf("ONNX Runtime %s, eSpeak NG %s\n", OrtGetApiBase()->GetVersionString(),
                espeak_Info(nullptr));
    std::printf("library log: %s\n\n", g_library_log.c_str());
    std::fflush(stdout);
    if (!redirect_library_stderr())
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_temp_cleanup();

    std::printf("\nFigures: medians over the repetitions; within a repetition, a ratio is the median\n"
                "of the ratios of sides measured back to back in one round\n");
    std::printf("machine: %s\n", machine.c_str());
    const int missed = figure_print_summary();
    std::printf("targets missed: %d\n", missed);
    for (const std::string &e : g_errors)
        std::printf("error: %s\n", e.c_str());
    return g_errors.empty() ? 0 : 1;
}
