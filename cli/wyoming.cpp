// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark wyoming: the speech service over the Wyoming protocol, for Home Assistant.
#include "jobs.h"
#include "options.h"
#include "serve.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr int kDefaultPort = 10200;

constexpr const char *kUsage =
    "usage: brimlark wyoming [options]\n"
    "Serves speech over the Wyoming protocol (Home Assistant's voice assistants: add the\n"
    "Wyoming Protocol integration with this machine's address and the port) until SIGTERM\n"
    "or SIGINT: describe, synthesize, and streamed synthesis, whose sentences are spoken\n"
    "as soon as each is complete. The protocol has no authentication and no encryption:\n"
    "whoever reaches the port can use it, so it listens on this machine only unless --host\n"
    "says otherwise. On SIGTERM it stops accepting, finishes what is in flight within the\n"
    "grace period, then exits 0.\n"
    "\n"
    "  -p, --port PORT         TCP port (default: 10200; 0 picks a free one, printed)\n"
    "      --host ADDR         address to listen on (default: 127.0.0.1, this machine\n"
    "                          only; 0.0.0.0 or :: opens it to every machine that can\n"
    "                          reach this one, without any authentication)\n"
    "  -v, --voice NAME|FILE   serve this voice, by name on the voice path or as a\n"
    "                          model's path (again for more; default: the default voice)\n"
    "      --voices DIR        serve every NAME.onnx with its NAME.onnx.json in DIR\n"
    "  -m, --model FILE        the same as --voice\n"
    "      --espeak-data DIR   eSpeak NG data directory (default: eSpeak NG's own)\n"
    "      --workers N         synthesis threads (default: the number of cores)\n"
    "      --queue N           texts that may wait for a worker; more get an error event\n"
    "                          (default: 64)\n"
    "      --max-input N       characters of one text or one stream (default: 100000)\n"
    "      --max-audio-seconds S  audio one text may make (default: 7200)\n"
    "      --timeout SECONDS   deadline of a text, from arrival to its last audio\n"
    "                          (default: 300)\n"
    "      --grace SECONDS     how long SIGTERM waits for what is in flight (default: 20)\n"
    "      --max-connections N open connections (default: 1024)\n"
    "      --idle-timeout S    seconds a silent connection stays open (default: 60)\n"
    "      --zeroconf          announce the server as _wyoming._tcp over mDNS, so that\n"
    "                          Home Assistant finds it by itself (needs avahi-daemon\n"
    "                          and avahi-publish-service, from avahi-utils)\n"
    "      --zeroconf-name NAME  the name announced (default: brimlark on HOSTNAME)\n"
    "  -q, --quiet             no line per answer (errors are still printed)\n";

bool is_any_option(const char *arg, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (is_option(arg, name))
            return true;
    return false;
}

// Throws usage_error; false when --help was answered.
bool parse_wyoming(int argc, char **argv, serve_options *o) {
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return false;
        }
        if (take_service_option(argc, argv, &i, o))
            continue;
        if (std::strcmp(arg, "--zeroconf") == 0)
            o->zeroconf = true;
        else if (is_option(arg, "--zeroconf-name"))
            o->zeroconf_name = option_value(argc, argv, &i);
        else if (is_any_option(arg, {"-p", "--port"}))
            o->wyoming.port = static_cast<int>(whole_option(argc, argv, &i, "--port", 0, 65535));
        else
            throw usage_error{arg[0] == '-' ? std::string("unknown option '") + arg + "'"
                                            : std::string("unexpected argument '") + arg + "'"};
    }
    return true;
}

} // namespace

int wyoming_main(int argc, char **argv) {
    try {
        serve_options o;
        o.job = "wyoming";
        o.http = false;
        o.wyoming_on = true;
        o.wyoming.port = kDefaultPort;
        o.service.max_connections = o.wyoming.max_connections;
        o.service.workers = std::max(1u, std::thread::hardware_concurrency());
        if (!parse_wyoming(argc, argv, &o))
            return kExitOk;
        return run_speech_services(o);
    } catch (const usage_error &e) {
        return print_usage_error("wyoming", e.message);
    }
}
