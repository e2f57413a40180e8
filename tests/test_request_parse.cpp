// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in server's request parser on bytes alone: no socket, no voice.
#include "classic/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *route_name(request_route route) {
    switch (route) {
    case request_route::ping: return "ping";
    case request_route::version: return "version";
    case request_route::shutdown: return "shutdown";
    case request_route::tts: return "tts";
    }
    return "?";
}

// What parse_request made of the request: the status, or the route and the query.
std::string parsed(const std::string &request, size_t len) {
    // Exactly len bytes of their own, so that a read past them is a sanitizer finding.
    const std::vector<char> buf(request.begin(), request.begin() + static_cast<long>(len));
    parsed_request out;
    const int status = parse_request(buf.data(), buf.size(), &out);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), request.substr(0, len)) << "buffer changed";
    if (status != 0)
        return std::to_string(status);
    std::string result = route_name(out.route);
    if (out.query != nullptr) {
        EXPECT_GE(out.query, buf.data());
        EXPECT_LE(out.query + out.query_len, buf.data() + buf.size());
        result += " ?" + std::string(out.query, out.query_len);
    }
    return result;
}

std::string parsed(const std::string &request) { return parsed(request, request.size()); }

TEST(ParseRequest, RoutesQueriesAndStatuses) {
    const struct {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET /ping HTTP/1.1\r\n\r\n", "ping"},
        {"GET /version HTTP/1.0\n\n", "version"},
        {"GET /shutdown HTTP/1.1\r\nHost: x\r\n\r\n", "shutdown"},
        {"GET /tts HTTP/1.1\r\n\r\n", "tts"},
        {"GET /tts? HTTP/1.1\r\n\r\n", "tts ?"},
        {"GET /tts?text=a+b%21&fileName=x.wav HTTP/1.1\r\n\r\n", "tts ?text=a+b%21&fileName=x.wav"},
        {"GET /tts?a?b=c HTTP/1.1\r\n\r\n", "tts ?a?b=c"}, // only the first '?' splits
        {"GET /ping?x=1 HTTP/1.1\r\n\r\n", "ping ?x=1"},
        {"GET /ping ", "ping"}, // nothing after the target is looked at
        // Not a GET: the method is matched to the letter.
        {"POST /ping HTTP/1.1\r\n\r\n", "405"},
        {"get /ping HTTP/1.1\r\n\r\n", "405"},
        {"GET\t/ping HTTP/1.1\r\n\r\n", "405"},
        {"GET", "405"},
        {"", "405"},
        // The target has no end.
        {"GET ", "400"},
        {"GET /ping", "400"},
        {"GET /ping\r\n\r\n", "400"},
        // Unknown paths, case and trailing slashes included.
        {"GET /PING HTTP/1.1\r\n\r\n", "404"},
        {"GET /ping/ HTTP/1.1\r\n\r\n", "404"},
        {"GET /pingx HTTP/1.1\r\n\r\n", "404"},
        {"GET /tt HTTP/1.1\r\n\r\n", "404"},
        {"GET  /ping HTTP/1.1\r\n\r\n", "404"},
        {"GET ping HTTP/1.1\r\n\r\n", "404"},
        // The target runs to the first space even past the request line.
        {"GET /ping\r\nHost: x\r\n\r\n", "404"},
        {"GET /tts?text=a\r\nHost: x\r\n\r\n", "tts ?text=a\r\nHost:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("request \"" + c.request + "\"");
        EXPECT_EQ(parsed(c.request), c.expected);
    }
}

TEST(ParseRequest, EndsAtTheFirstNulAndAtTheGivenLength) {
    const struct {
        std::string request;
        size_t len;
        std::string expected;
    } cases[] = {
        {std::string("GET /ping\0 HTTP/1.1\r\n\r\n", 23), 23, "400"},
        {std::string("GET /ping?a\0b HTTP/1.1\r\n\r\n", 26), 26, "400"},
        {std::string("\0GET /ping HTTP/1.1\r\n\r\n", 23), 23, "405"},
        {std::string("GET /tts?a \0b", 13), 13, "tts ?a"},
        {"GET /ping HTTP/1.1\r\n\r\n", 9, "400"},  // the space lies past len
        {"GET /ping HTTP/1.1\r\n\r\n", 10, "ping"},
        {"GET /ping HTTP/1.1\r\n\r\n", 3, "405"},
        {"GET /ping HTTP/1.1\r\n\r\n", 0, "405"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bytes of \"" << c.request.substr(0, 12)
                                        << "\"");
        EXPECT_EQ(parsed(c.request, c.len), c.expected);
    }
}

} // namespace
