// SPDX-License-Identifier: GPL-3.0-or-later
// The module's log: standard error, which the daemon keeps as the module's log file.
#ifndef BRIMLARK_SPEECHD_LOG_H
#define BRIMLARK_SPEECHD_LOG_H

#include <string>

// 1 (errors only) to 5 (everything), as the daemon's LOGLEVEL gives it.
void log_set_level(int level);
void log_error(const std::string &line);
void log_info(const std::string &line);  // level 4 and up
void log_debug(const std::string &line); // level 5

#endif
