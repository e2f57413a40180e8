#include "server.h"

#include <cstdio>

int server_start(int port) {
    (void)port;
    std::fputs("server_start: not implemented\n", stderr);
    return -1;
}

void server_stop(void) {}

int tts_start_server(int port) { return server_start(port); }

void tts_shutdown(void) { server_stop(); }
