// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve: the speech service (and, with --legacy, the library's built-in server).
#ifndef BRIMLARK_CLI_SERVE_H
#define BRIMLARK_CLI_SERVE_H

// Runs `brimlark serve` with the arguments after "serve"; returns the exit status
// (0 after an orderly stop, 1 on failure, 2 for a usage error).
int serve_main(int argc, char **argv);

// Prints the command's help (`brimlark serve --help`).
void serve_usage();

#endif
