#include "QVD_WaitForEnter.h"

#include <cstdio>

int WaitForEnterUnlessEnded(void) {
  printf("Press enter to continue\n");
  // Whoever answers through a pipe must see the prompt before we block.
  fflush(stdout);
  return getchar() != EOF;
}

void WaitForEnter(void) { WaitForEnterUnlessEnded(); }
