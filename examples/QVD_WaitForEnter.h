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

#endif
