// Calls one routine of QVD_Utilities with the code or values given on the
// command line, so that scenarios can drive every checker path, then prints
// "returned" if the routine came back.
//
//   checker_probe CheckOrDie|PrintIfError CODE
//   checker_probe CheckOrDieWithAddress|PrintIfErrorWithAddress CODE ADDRESS
//   checker_probe WriteNameOrDie NAME VALUE          (on an opened device)
//   checker_probe WriteNameBatchOrDie NAME VALUE     (one frame, opened device)
//   checker_probe WriteLibraryConfigOrWarn PARAMETER VALUE
//   checker_probe ReadAndPrint NAME                  (on an opened device)
//   checker_probe PrintDeviceInfo TYPE CONNECTION SERIAL IP PORT MAXBYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVD_Utilities.h"

static int Number(const char* text) { return (int)strtol(text, NULL, 0); }

static int Run(int argc, char** argv) {
  const char* routine = argv[1];
  if (argc == 3 && strcmp(routine, "CheckOrDie") == 0) {
    CheckOrDie(Number(argv[2]), "Probe(%s)", argv[2]);
  } else if (argc == 3 && strcmp(routine, "PrintIfError") == 0) {
    PrintIfError(Number(argv[2]), "Probe(%s)", argv[2]);
  } else if (argc == 4 && strcmp(routine, "CheckOrDieWithAddress") == 0) {
    CheckOrDieWithAddress(Number(argv[2]), Number(argv[3]), "Probe(%s)", argv[2]);
  } else if (argc == 4 && strcmp(routine, "PrintIfErrorWithAddress") == 0) {
    PrintIfErrorWithAddress(Number(argv[2]), Number(argv[3]), "Probe(%s)", argv[2]);
  } else if (argc == 4 && strcmp(routine, "WriteNameOrDie") == 0) {
    WriteNameOrDie(OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY"), argv[2], atof(argv[3]));
  } else if (argc == 4 && strcmp(routine, "WriteNameBatchOrDie") == 0) {
    const char* names[1] = {argv[2]};
    const double values[1] = {atof(argv[3])};
    WriteNameBatchOrDie(OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY"), 1, names, values);
  } else if (argc == 4 && strcmp(routine, "WriteLibraryConfigOrWarn") == 0) {
    WriteLibraryConfigOrWarn(argv[2], atof(argv[3]));
  } else if (argc == 3 && strcmp(routine, "ReadAndPrint") == 0) {
    ReadAndPrint(OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY"), argv[2]);
  } else if (argc == 8 && strcmp(routine, "PrintDeviceInfo") == 0) {
    PrintDeviceInfo(Number(argv[2]), Number(argv[3]), Number(argv[4]), Number(argv[5]),
                    Number(argv[6]), Number(argv[7]));
  } else {
    return 0;
  }
  printf("returned\n");
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || !Run(argc, argv)) {
    fprintf(stderr, "checker_probe: unknown routine or wrong arguments\n");
    return 2;
  }
  return 0;
}
