/*
 * QVD_WaitForEnter.h - the end-of-run pause of the example programs.
 *
 * Kept apart from the rest of QVD_Utilities because it needs nothing of the
 * device library, so a program that loads the library at run time can link it.
 */
#ifndef QVD_WAIT_FOR_ENTER_H
#define QVD_WAIT_FOR_ENTER_H

// Prints "Press enter to continue" and reads one character from stdin.
void WaitForEnter(void);

// As WaitForEnter; returns 0 when standard input has ended (end of file, a
// closed pipe, an error) instead of giving a character, so that a loop that
// waits for Enter ends with its input instead of going round for ever.
int WaitForEnterUnlessEnded(void);

#endif
