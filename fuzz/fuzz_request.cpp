// libFuzzer harness for the request handler: each input is what a client sends on one
// connection before it shuts its sending side.
#include "server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// More than the handler's one read takes, and less than a socket buffer holds, so that
// the write never blocks.
constexpr size_t kMaxInput = 16384;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const size_t len = size < kMaxInput ? size : kMaxInput;
    if (len == 0 || write(ends[0], data, len) == static_cast<ssize_t>(len)) {
        shutdown(ends[0], SHUT_WR);
        handle_request(ends[1]); // no voice is loaded: /tts answers 500 and writes nothing
    }
    close(ends[0]);
    close(ends[1]);
    return 0;
}
