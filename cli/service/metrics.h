// SPDX-License-Identifier: GPL-3.0-or-later
// The service's counters, shown by GET /metrics in the Prometheus text format.
#ifndef BRIMLARK_CLI_SERVICE_METRICS_H
#define BRIMLARK_CLI_SERVICE_METRICS_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// A cumulative histogram over fixed bounds in seconds.
class metrics_histogram {
  public:
    static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10,  30};
    void observe(double seconds);
    // The series of one metric: _bucket{le=...}, _sum, _count.
    std::string render(const std::string &name) const;

  private:
    std::array<uint64_t, kBounds.size()> counts_{};
    uint64_t count_ = 0;
    double sum_ = 0;
};

class service_metrics {
  public:
    // One answered request: its route (one of a fixed set, so the series stay few), status
    // and how long it took from arrival to its last byte.
    void request_done(const std::string &route, int status, double seconds);
    // One synthesis: seconds of audio made, seconds of work, and the wait to its first audio.
    void synthesis_done(double audio_seconds, double work_seconds);
    void first_audio(double seconds);

    // The text of GET /metrics; queue depth and busy workers are read at that moment.
    std::string render(size_t queue_depth, size_t busy_workers, size_t workers,
                       size_t voices) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    double audio_seconds_ = 0;
    double synthesis_seconds_ = 0;
    uint64_t syntheses_ = 0;
    metrics_histogram latency_;
    metrics_histogram first_audio_;
};

#endif
