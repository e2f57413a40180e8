// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs of the brimlark command. Each takes the arguments after its name and returns
// the exit status: 0 on success, 1 on a failure, 2 for a usage error.
#ifndef BRIMLARK_CLI_JOBS_H
#define BRIMLARK_CLI_JOBS_H

int say_main(int argc, char **argv);      // say.cpp
int batch_main(int argc, char **argv);    // batch.cpp: say --batch FILE
int phonemes_main(int argc, char **argv); // phonemes.cpp
int voices_main(int argc, char **argv);   // voice_info.cpp: list the voices
int voice_main(int argc, char **argv);    // voice_info.cpp: one voice's configuration
int wyoming_main(int argc, char **argv);  // wyoming.cpp: the Wyoming server

#endif
