/*
 * QVD_ProgramStart.h - what every example program does before its own code
 * runs: standard output goes out line by line, and -h or --help prints what
 * the program does and what it changes on a device, then ends the program
 * before any device is opened.
 *
 * Needs nothing of the device library, like WaitForEnter. Each program calls
 * StartProgram before main, through QVD_StartHook.cpp, compiled into it with
 * its name.
 */
#ifndef QVD_PROGRAM_START_H
#define QVD_PROGRAM_START_H

// program: the program's own name, to find its text. A program without a
// text of its own here (network_setup, whose usage belongs to its command
// line) gets only the line buffering.
void StartProgram(const char* program, int argc, char** argv);

#endif
