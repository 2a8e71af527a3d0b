// Mandora's text-mode console operations. Columns and rows count from 1,
// (1, 1) at the top left of the console's screen buffer.
#pragma once

void clrscr(void);
void gotoxy(int x, int y);
void textcolor(int colour);
void textbackground(int colour);
void _setcursortype(int type);
int cprintf(const char *format, ...);
int cscanf(const char *format, ...);
int getch(void);
// Reads (with echo, as cscanf does) and drops the rest of a word that a
// "%Ns" conversion cut at its width; the key that ends it is handed back.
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
