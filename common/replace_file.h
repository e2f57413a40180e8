// SPDX-License-Identifier: GPL-3.0-or-later
// A file written beside its target and renamed over it once complete, so that a failure,
// a Ctrl-C or a kill keeps the previous file (and the next writer to the target sweeps a
// killed one's temporary). Used by the library's WAV writer and the command's audio files.
// Allocates nothing.
#ifndef BRIMLARK_COMMON_REPLACE_FILE_H
#define BRIMLARK_COMMON_REPLACE_FILE_H

#include "temp_file.h"

#include <climits>
#include <cstddef>

class replace_file {
  public:
    replace_file() = default;
    replace_file(const replace_file &) = delete;
    replace_file &operator=(const replace_file &) = delete;
    ~replace_file() { discard(); }

    // Makes the temporary beside the file that path leads to (through its symbolic links),
    // with the replaced file's owner and mode where permitted. False when the target is to
    // be written straight instead: it is no regular file, it may not be opened for writing
    // (as fopen would refuse it), it is in a sticky directory and not ours to rename over,
    // a link on /proc stands for it, or its directory takes no new file from this process.
    // Unless sweep is false (a caller that swept the directory once for many files), the
    // temporaries that killed writers to the same name left are removed first.
    bool begin(const char *path, bool sweep = true);

    // The temporary's descriptor while one is open, else -1.
    int fd() const { return fd_; }
    bool active() const { return dir_fd_ >= 0; }
    const char *temporary() const { return tmp_name_; }

    // Closes the temporary (after fsync when sync is set, so that a crash leaves the old
    // file or the new one, never an empty one) and renames it over the target. 0, or the
    // errno of the failure, the temporary then removed.
    int commit(bool sync);

    // Closes and removes the temporary, if one is open. 0, or the errno of a failed removal.
    int discard();

  private:
    char name_[NAME_MAX + 1] = {};       // the target's name in dir_fd_'s directory
    char tmp_name_[TEMP_NAME_SIZE] = {}; // the temporary's name there
    int fd_ = -1;
    int dir_fd_ = -1; // the target's directory while a temporary is open
};

// Copies src (len bytes) into dst[size] with a NUL when it fits; false when it does not.
bool copy_bounded(char *dst, size_t size, const char *src, size_t len);

#endif
