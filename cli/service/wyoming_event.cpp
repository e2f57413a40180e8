// SPDX-License-Identifier: GPL-3.0-or-later
#include "wyoming_event.h"

#include "request.h"

namespace {

using json = nlohmann::json;

constexpr const char kProtocolVersion[] = "1.9.0";
constexpr size_t kCompactAt = 64 * 1024; // taken bytes dropped from the front of the buffer

// A JSON object, or a message saying what the bytes are instead.
bool parse_object(std::string_view bytes, int max_depth, const char *what, json *out,
                  std::string *why) {
    if (json_nesting_depth(bytes, max_depth) > max_depth) {
        *why = std::string(what) + " nests deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    *out = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (out->is_discarded()) {
        *why = std::string(what) + " is not valid JSON (UTF-8)";
        return false;
    }
    if (!out->is_object()) {
        *why = std::string(what) + " must be a JSON object, not " + out->type_name();
        return false;
    }
    return true;
}

// A length field: absent or null is 0; anything but a whole number from 0 to max is an error.
bool length_field(const json &header, const char *name, size_t max, size_t *out, std::string *why) {
    *out = 0;
    const auto it = header.find(name);
    if (it == header.end() || it->is_null())
        return true;
    if (!it->is_number_unsigned()) {
        *why = std::string("'") + name + "' must be a whole number of bytes, not " + it->dump();
        return false;
    }
    const auto n = it->get<unsigned long long>();
    if (n > max) {
        *why = std::string("'") + name + "' of " + std::to_string(n) + " bytes is over the limit of " +
               std::to_string(max);
        return false;
    }
    *out = static_cast<size_t>(n);
    return true;
}

} // namespace

void wyoming_reader::feed(const char *data, size_t size) {
    if (at_ >= kCompactAt) {
        buffer_.erase(0, at_);
        at_ = 0;
    }
    buffer_.append(data, size);
}

wyoming_reader::status wyoming_reader::fail(std::string why, std::string *error) {
    error_ = std::move(why);
    *error = error_;
    return status::error;
}

wyoming_reader::status wyoming_reader::next(wyoming_event *event, std::string *error) {
    if (!error_.empty()) {
        *error = error_;
        return status::error;
    }
    while (!in_event_) {
        const size_t newline = buffer_.find('\n', at_);
        if (newline == std::string::npos) {
            if (buffered() > limits_.max_header)
                return fail("the header line is longer than " + std::to_string(limits_.max_header) +
                                " bytes",
                            error);
            return status::more;
        }
        const std::string_view line(buffer_.data() + at_, newline - at_);
        if (line.size() > limits_.max_header)
            return fail("the header line is longer than " + std::to_string(limits_.max_header) +
                            " bytes",
                        error);
        at_ = newline + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue; // a blank line between events carries nothing
        json header;
        std::string why;
        if (!parse_object(line, limits_.max_depth, "the header", &header, &why))
            return fail(why, error);
        const auto type = header.find("type");
        if (type == header.end() || !type->is_string() || type->get<std::string>().empty())
            return fail("the header needs a 'type' string", error);
        pending_ = wyoming_event{};
        pending_.type = type->get<std::string>();
        if (const auto data = header.find("data"); data != header.end() && !data->is_null()) {
            if (!data->is_object())
                return fail("the header's 'data' must be an object, not " +
                                std::string(data->type_name()),
                            error);
            pending_.data = *data;
        }
        if (!length_field(header, "data_length", limits_.max_data, &data_length_, &why) ||
            !length_field(header, "payload_length", limits_.max_payload, &payload_length_, &why))
            return fail(why, error);
        in_event_ = true;
    }
    if (buffered() < data_length_ + payload_length_)
        return status::more;
    if (data_length_ > 0) {
        json data;
        std::string why;
        if (!parse_object(std::string_view(buffer_.data() + at_, data_length_), limits_.max_depth,
                          "the event's data", &data, &why))
            return fail(why + " (is its data_length right?)", error);
        pending_.data.update(data);
        at_ += data_length_;
    }
    pending_.payload.assign(buffer_, at_, payload_length_);
    at_ += payload_length_;
    in_event_ = false;
    *event = std::move(pending_);
    pending_ = wyoming_event{};
    if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    }
    return status::event;
}

std::string wyoming_event_bytes(std::string_view type, const json &data, std::string_view payload) {
    json header = {{"type", type}, {"version", kProtocolVersion}};
    std::string data_bytes;
    if (!data.empty())
        data_bytes = data.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!data_bytes.empty())
        header["data_length"] = data_bytes.size();
    if (!payload.empty())
        header["payload_length"] = payload.size();
    std::string out = header.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
    out += data_bytes;
    out.append(payload.data(), payload.size());
    return out;
}
