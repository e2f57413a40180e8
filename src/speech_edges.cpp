// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_edges.h"

#include <cmath>

edges_span edges_find(const float *samples, size_t count, size_t margin) {
    float peak = 0.01f;
    for (size_t i = 0; i < count; ++i) {
        const float m = std::fabs(samples[i]);
        if (m > peak && std::isfinite(m))
            peak = m;
    }
    const float threshold = peak * EDGES_SILENCE_RATIO;
    size_t first = 0;
    while (first < count && !(std::fabs(samples[first]) >= threshold))
        ++first;
    if (first == count)
        return {0, count, 0, 0};
    size_t last = count - 1;
    while (last > first && !(std::fabs(samples[last]) >= threshold))
        --last;
    // Silence shorter than the margin stays and counts as sound: where a noisy onset
    // crosses the threshold then moves no sample of the output.
    const size_t begin = first > margin ? first - margin : 0;
    const size_t end = count - 1 - last > margin ? last + 1 + margin : count;
    return {begin, end, begin > 0 ? margin : 0, end < count ? margin : 0};
}

void edges_fade_out(float *samples, size_t count, size_t fade) {
    if (fade == 0 || count < 4 * fade)
        return;
    const double step = M_PI / static_cast<double>(fade);
    float *tail = samples + count - fade;
    for (size_t i = 0; i < fade; ++i)
        tail[i] *= static_cast<float>(0.5 * (1.0 + std::cos(step * static_cast<double>(i + 1))));
}
