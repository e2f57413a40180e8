// brimlark: speak text into WAV files with the library.
#include "brimlark.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("brimlark %s\n", BRIMLARK_VERSION);
        return 0;
    }
    std::fprintf(stderr, "brimlark: not implemented yet\n");
    return 2;
}
