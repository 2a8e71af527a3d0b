// Mandora's text-mode console operations. The screen is the console's
// visible window; columns and rows count from 1, (1, 1) at its top left.
#pragma once

void clrscr(void);
void gotoxy(int x, int y);
void textcolor(int colour);
void textbackground(int colour);
void _setcursortype(int type);
int cprintf(const char* format, ...);
int cscanf(const char* format, ...);
int getch(void);
// Reads (with echo, as cscanf does) and drops the keys up to the end of the
// current answer: white space or a key 0, which is handed back. Used for the
// rest of an answer that is not taken (too long, or no number).
void cskipword(void);
int kbhit(void);

// Blanks the rest of the cursor's row in the current colours without moving
// the cursor (and so without ever scrolling the screen).
void clreol(void);

void CursorOculto(void);
void CursorVisible(void);

// True when standard input and output are a console that these operations
// can draw on and read keys from.
bool ConsoleAvailable(void);
