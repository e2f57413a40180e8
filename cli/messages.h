// SPDX-License-Identifier: GPL-3.0-or-later
// The command's lines on standard error: its own messages, the library's lines through
// the log hook, and failure reasons, kept apart from a progress line on a terminal.
#ifndef BRIMLARK_CLI_MESSAGES_H
#define BRIMLARK_CLI_MESSAGES_H

#include <string>
#include <string_view>

// Names the job in every line ("brimlark say: ...") and installs the library's log hook:
// progress lines (BRIMLARK_LOG_INFO) only when verbose; error lines held back per thread
// until report_failure() prints them in its line or flush_library_lines() as they came.
void messages_init(std::string_view job, bool verbose);

// Whether --verbose was given: the jobs add lines of their own then.
bool messages_verbose();

// Prints "brimlark JOB: TEXT" on its own line (above a progress line, if one is shown).
void message(const std::string &text);

// Prints TEXT as it is: a line of the job's own progress ("Wrote hello.wav ...").
void note(const std::string &text);

// Prints "brimlark JOB: WHAT: REASON" where the reason is the library's last error on this
// thread; error lines the library logged before it on this thread come first.
void report_failure(const std::string &what);

// The library's last error on this thread, for a failure line of the caller's own; the
// error lines logged before it on this thread are printed now.
std::string take_failure_reason();

// Prints the error lines the library logged on this thread since the last report.
void flush_library_lines();

// Shows `line` as the progress line (stderr is a terminal), replacing the one before;
// an empty line removes it. finish_progress() leaves the last one standing.
void show_progress(const std::string &line);
void finish_progress();

#endif
