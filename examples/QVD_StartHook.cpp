// Compiled into each program with QVD_PROGRAM_NAME, so that no main needs a
// line of its own. glibc passes the command line to ELF constructors.
#include "QVD_ProgramStart.h"

__attribute__((constructor)) static void StartHook(int argc, char** argv, char**) {
  StartProgram(QVD_PROGRAM_NAME, argc, argv);
}
