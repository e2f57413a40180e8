// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary files that are written beside their target and renamed over it when complete:
// their names, which say which host and process own each, and the sweep of those that a
// process which no longer runs left behind (killed before its rename). Shared by the
// library's WAV writer and the command's audio files; allocates nothing.
#ifndef BRIMLARK_COMMON_TEMP_FILE_H
#define BRIMLARK_COMMON_TEMP_FILE_H

#include <cstddef>

// Bytes of a temporary's name, its NUL included: a file name's limit.
constexpr size_t TEMP_NAME_SIZE = 256;

// Writes into out (TEMP_NAME_SIZE bytes) ".NAME.HOST-PID-XXXXXX.tmp" for the target file
// name `name` (no slash): this host and process, six random characters; NAME is cut where
// the whole would be too long for a file name. False for an empty name.
bool temp_name(const char *name, char *out);

// In the directory dir_fd, removes the temporaries of the target `name` (of every target
// when name is null) that a process of this host made and that runs no more. Only regular
// files of this user are touched; those of other hosts, and of processes that still run
// (or whose number a new process took), are left. Returns how many were removed.
int temp_sweep(int dir_fd, const char *name);

#endif
