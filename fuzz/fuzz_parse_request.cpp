// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the server's request parser alone: bytes in, a route and query or a
// status out, with no socket, voice or file. Besides the sanitizers it checks what the
// parser promises: only the statuses it names, and a query inside the request's text that
// holds neither a space nor a NUL.
#include "classic/server.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly size bytes, so that any read past them is caught.
    const std::vector<char> buf(data, data + size);
    parsed_request request;
    const int status = parse_request(buf.data(), buf.size(), &request);
    if (status != 0) {
        if (status != 400 && status != 404 && status != 405)
            std::abort();
        return 0;
    }
    if (size < 5 || std::memcmp(buf.data(), "GET /", 5) != 0)
        std::abort(); // every known path starts with a slash
    if (request.query != nullptr) {
        const char *begin = buf.data();
        if (request.query <= begin + 4 || request.query + request.query_len > begin + size ||
            request.query[-1] != '?' || request.query + request.query_len == begin + size ||
            request.query[request.query_len] != ' ')
            std::abort();
        if (std::memchr(request.query, ' ', request.query_len) != nullptr ||
            std::memchr(request.query, '\0', request.query_len) != nullptr)
            std::abort();
    }
    return 0;
}
