// SPDX-License-Identifier: GPL-3.0-or-later
// Time spent inside the dependencies, measured at their entry points (see bench_probe.cpp).
// Counted on every thread; the benchmarks read them around calls on their own thread only
// while no other thread runs the engine.
#ifndef BRIMLARK_BENCH_PROBE_H
#define BRIMLARK_BENCH_PROBE_H

#include "bench_util.h"

struct probe_totals {
    double ort_run = 0.0; // seconds inside ONNX Runtime's Run
    double espeak = 0.0;  // seconds inside espeak_SetVoiceByName and espeak_TextToPhonemes
    long runs = 0;        // Run calls
};

void probe_reset();
probe_totals probe_read();

#endif
