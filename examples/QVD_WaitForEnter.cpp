#include "QVD_WaitForEnter.h"

#include <cstdio>

void WaitForEnter(void) {
  printf("Press enter to continue\n");
  // Whoever answers through a pipe must see the prompt before we block.
  fflush(stdout);
  getchar();
}
