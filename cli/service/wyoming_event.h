// SPDX-License-Identifier: GPL-3.0-or-later
// Wyoming events on a byte stream: a JSON header line ("type", optional "data",
// "data_length", "payload_length", "version"), then data_length bytes of JSON merged over
// the header's data, then payload_length bytes of payload. The reader takes bytes as they
// come and gives whole events; the writer makes the bytes of one event.
#ifndef BRIMLARK_CLI_SERVICE_WYOMING_EVENT_H
#define BRIMLARK_CLI_SERVICE_WYOMING_EVENT_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

struct wyoming_event {
    std::string type;
    nlohmann::json data = nlohmann::json::object(); // always an object
    std::string payload;
};

// What one event may hold; more is an error that ends the stream.
struct wyoming_event_limits {
    size_t max_header = 64 * 1024;   // bytes of the header line
    size_t max_data = 1024 * 1024;   // bytes of the data after it
    size_t max_payload = 1024 * 1024; // bytes of payload
    int max_depth = 16;               // nesting of the header's and the data's JSON
};

class wyoming_reader {
  public:
    enum class status {
        event, // *event holds the next event
        more,  // no whole event yet: feed more bytes
        error  // *error says why; the stream is out of step and cannot go on
    };

    explicit wyoming_reader(wyoming_event_limits limits = {}) : limits_(limits) {}

    void feed(const char *data, size_t size);

    // Takes the next whole event from what was fed. After an error it keeps returning it.
    status next(wyoming_event *event, std::string *error);

    // Bytes fed and not yet taken as events.
    size_t buffered() const { return buffer_.size() - at_; }

  private:
    status fail(std::string why, std::string *error);

    wyoming_event_limits limits_;
    std::string buffer_;
    size_t at_ = 0;
    bool in_event_ = false; // a header was read; its data and payload are awaited
    wyoming_event pending_;
    size_t data_length_ = 0;
    size_t payload_length_ = 0;
    std::string error_;
};

// The bytes of one event, its data after the header as data_length bytes (an empty data
// object is left out).
std::string wyoming_event_bytes(std::string_view type,
                                const nlohmann::json &data = nlohmann::json::object(),
                                std::string_view payload = {});

#endif
