// SPDX-License-Identifier: GPL-3.0-or-later
#include "progress.h"

#include "messages.h"

#include <cstdio>

namespace {
// Redraws at most this often: a terminal is slow, and the eye no faster.
constexpr std::chrono::milliseconds kRedrawInterval{100};
} // namespace

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60". 3725 gives
// "1:02:05".
std::string clock_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

progress_meter::progress_meter(size_t total, bool shown) : total_(total), shown_(shown) {}

void progress_meter::add_done(double seconds, bool synthesized) {
    ++done_;
    (synthesized ? synthesized_ : settled_) += 1;
    audio_seconds_ += seconds;
    if (!shown_)
        return;
    const clock::time_point now = clock::now();
    // Too soon after the last drawing, the line is skipped but the counts above are already
    // updated. The last item is exempt, so the full total is drawn.
    if (now - drawn_ < kRedrawInterval && done_ < total_)
        return;
    drawn_ = now;
    show_progress(line());
}

void progress_meter::finish() {
    if (!shown_)
        return;
    show_progress(line());
    finish_progress();
}

std::string progress_meter::line() const {
    const double elapsed = std::chrono::duration<double>(clock::now() - start_).count();
    char rate[64] = "";
    if (elapsed > 0)
        std::snprintf(rate, sizeof rate, ", %.1f s of audio/s", audio_seconds_ / elapsed);
    std::string text = "[" + std::to_string(done_) + "/" + std::to_string(total_) + "]" + rate;
    if (synthesized_ > 0 && done_ < total_) {
        // Spreads the whole elapsed time over the synthesised items alone and assumes the rest
        // need synthesis too. With 4 of 10 done, 2 of them synthesised, after 20 s: 10 s each, 6
        // to go, "1:00 left".
        const double each = elapsed / static_cast<double>(synthesized_);
        text += ", " + clock_text(each * static_cast<double>(total_ - done_)) + " left";
    } else if (done_ == total_) {
        text += ", done in " + clock_text(elapsed);
    }
    return text;
}
