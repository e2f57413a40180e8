// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics.h"

#include <cstdio>

namespace {

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

void help(std::string &out, const char *name, const char *type, const char *text) {
    out += std::string("# HELP ") + name + " " + text + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

void metrics_histogram::observe(double seconds) {
    for (size_t i = 0; i < kBounds.size(); ++i)
        if (seconds <= kBounds[i])
            ++counts_[i];
    ++count_;
    sum_ += seconds;
}

std::string metrics_histogram::render(const std::string &name) const {
    std::string out;
    for (size_t i = 0; i < kBounds.size(); ++i)
        out += name + "_bucket{le=\"" + number(kBounds[i]) + "\"} " + std::to_string(counts_[i]) + "\n";
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += name + "_sum " + number(sum_) + "\n";
    out += name + "_count " + std::to_string(count_) + "\n";
    return out;
}

void service_metrics::request_done(const std::string &route, int status, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{route, status}];
    latency_.observe(seconds);
}

void service_metrics::synthesis_done(double audio_seconds, double work_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_seconds_ += audio_seconds;
    synthesis_seconds_ += work_seconds;
    ++syntheses_;
}

void service_metrics::first_audio(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_audio_.observe(seconds);
}

std::string service_metrics::render(size_t queue_depth, size_t busy_workers, size_t workers,
                                    size_t voices) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    help(out, "brimlark_http_requests_total", "counter", "HTTP requests answered, by route and status.");
    for (const auto &[key, n] : requests_)
        out += "brimlark_http_requests_total{route=\"" + key.first + "\",code=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
    help(out, "brimlark_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to its last byte.");
    out += latency_.render("brimlark_http_request_duration_seconds");
    help(out, "brimlark_time_to_first_audio_seconds", "histogram",
         "Time from a speech request's arrival to its first audio.");
    out += first_audio_.render("brimlark_time_to_first_audio_seconds");
    help(out, "brimlark_syntheses_total", "counter", "Speech requests synthesised, to the end or not.");
    out += "brimlark_syntheses_total " + std::to_string(syntheses_) + "\n";
    help(out, "brimlark_audio_seconds_total", "counter", "Seconds of audio sent.");
    out += "brimlark_audio_seconds_total " + number(audio_seconds_) + "\n";
    help(out, "brimlark_synthesis_seconds_total", "counter", "Seconds the workers spent synthesising.");
    out += "brimlark_synthesis_seconds_total " + number(synthesis_seconds_) + "\n";
    help(out, "brimlark_queue_depth", "gauge", "Speech requests waiting for a worker.");
    out += "brimlark_queue_depth " + std::to_string(queue_depth) + "\n";
    help(out, "brimlark_workers_busy", "gauge", "Workers synthesising now.");
    out += "brimlark_workers_busy " + std::to_string(busy_workers) + "\n";
    help(out, "brimlark_workers", "gauge", "Synthesis workers.");
    out += "brimlark_workers " + std::to_string(workers) + "\n";
    help(out, "brimlark_voices", "gauge", "Voices loaded.");
    out += "brimlark_voices " + std::to_string(voices) + "\n";
    return out;
}
