// Starts a console program on a console with scrollback, as Windows' own
// consoles have it: a buffer of many rows behind a window of the terminal's
// size. Under Wine the terminal (tmux) does not follow the console's window
// faithfully, so what the window shows is read back through the console API
// and written to a file when a test asks for it.
//
//   ScrollbackLauncher BUFFER_ROWS WINDOW_TOP FOLDER PROGRAM
//
// The buffer gets BUFFER_ROWS rows. The rows above WINDOW_TOP hold earlier
// output ("earlier output N" on row N, from 0), the window is moved to start
// at that row, and the cursor stands on the window's last row, as after a
// command typed at the bottom of a console window. Then PROGRAM runs in this
// same console.
//
// A file named "request" in FOLDER asks for the window: the launcher deletes
// the request, then writes "window.txt" whole (through a rename), so a test
// removes window.txt, creates the request and waits for window.txt. When the
// program ends the launcher writes "final.txt" the same way, with the
// program's exit status, and ends with that status. Each file holds:
//
//   window LEFT TOP RIGHT BOTTOM   (srWindow)
//   buffer WIDTH HEIGHT
//   cursor X Y VISIBLE
//   history KEPT OF                (rows above WINDOW_TOP still as written)
//   exit STATUS                    (final.txt only)
//   |row text|                     (each row of the window, left to right)
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kMaxWidth = 512;

HANDLE Out() { return GetStdHandle(STD_OUTPUT_HANDLE); }

void HistoryText(int row, char* text, size_t size) {
  snprintf(text, size, "earlier output %d", row);
}

// Rows above the window whose text is still the earlier output written there.
int HistoryKept(int rows, int width) {
  int kept = 0;
  for (int row = 0; row < rows; row++) {
    char expected[kMaxWidth + 1];
    HistoryText(row, expected, sizeof expected);
    const size_t length = strlen(expected);
    char cells[kMaxWidth + 1] = "";
    DWORD read = 0;
    const DWORD count = static_cast<DWORD>(width < kMaxWidth ? width : kMaxWidth);
    ReadConsoleOutputCharacterA(Out(), cells, count, COORD{0, static_cast<SHORT>(row)}, &read);
    bool same = read >= length && memcmp(cells, expected, length) == 0;
    for (DWORD i = static_cast<DWORD>(length); same && i < read; i++) same = cells[i] == ' ';
    if (same) kept++;
  }
  return kept;
}

bool WriteWindow(const char* folder, const char* name, int historyRows, const DWORD* exitStatus) {
  char temporary[MAX_PATH];
  char target[MAX_PATH];
  snprintf(temporary, sizeof temporary, "%s\\%s.tmp", folder, name);
  snprintf(target, sizeof target, "%s\\%s", folder, name);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(Out(), &info)) return false;
  CONSOLE_CURSOR_INFO cursor = {};
  GetConsoleCursorInfo(Out(), &cursor);
  FILE* file = fopen(temporary, "wb");
  if (file == nullptr) return false;
  const SMALL_RECT& w = info.srWindow;
  fprintf(file, "window %d %d %d %d\n", w.Left, w.Top, w.Right, w.Bottom);
  fprintf(file, "buffer %d %d\n", info.dwSize.X, info.dwSize.Y);
  fprintf(file, "cursor %d %d %d\n", info.dwCursorPosition.X, info.dwCursorPosition.Y,
          cursor.bVisible ? 1 : 0);
  fprintf(file, "history %d %d\n", HistoryKept(historyRows, info.dwSize.X), historyRows);
  if (exitStatus != nullptr) fprintf(file, "exit %lu\n", *exitStatus);
  int width = w.Right - w.Left + 1;
  if (width > kMaxWidth) width = kMaxWidth;
  for (int row = w.Top; row <= w.Bottom; row++) {
    char cells[kMaxWidth];
    DWORD read = 0;
    ReadConsoleOutputCharacterA(Out(), cells, static_cast<DWORD>(width),
                                COORD{w.Left, static_cast<SHORT>(row)}, &read);
    fprintf(file, "|%.*s|\n", static_cast<int>(read), cells);
  }
  fclose(file);
  return MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING) != 0;
}

// Earlier output above the window, the window moved down to `top` and the
// cursor on its last row.
bool PrepareConsole(int bufferRows, int top) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(Out(), &info)) return false;
  const SHORT width = info.dwSize.X;
  const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (top < 0 || top + height > bufferRows || width > kMaxWidth) return false;
  if (!SetConsoleScreenBufferSize(Out(), COORD{width, static_cast<SHORT>(bufferRows)})) {
    return false;
  }
  DWORD written;
  FillConsoleOutputCharacterA(Out(), ' ', static_cast<DWORD>(width) * bufferRows, COORD{0, 0},
                              &written);
  for (int row = 0; row < top; row++) {
    char text[kMaxWidth + 1];
    HistoryText(row, text, sizeof text);
    WriteConsoleOutputCharacterA(Out(), text, static_cast<DWORD>(strlen(text)),
                                 COORD{0, static_cast<SHORT>(row)}, &written);
  }
  const SMALL_RECT window = {0, static_cast<SHORT>(top), static_cast<SHORT>(width - 1),
                             static_cast<SHORT>(top + height - 1)};
  if (!SetConsoleWindowInfo(Out(), TRUE, &window)) return false;
  return SetConsoleCursorPosition(Out(), COORD{0, static_cast<SHORT>(top + height - 1)}) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ScrollbackLauncher BUFFER_ROWS WINDOW_TOP FOLDER PROGRAM\n");
    return 2;
  }
  const int bufferRows = atoi(argv[1]);
  const int top = atoi(argv[2]);
  const char* folder = argv[3];
  if (bufferRows < 1 || bufferRows > 32766 || !PrepareConsole(bufferRows, top)) {
    fprintf(stderr, "cannot give the console %d rows with the window at row %d (error %lu)\n",
            bufferRows, top, GetLastError());
    return 2;
  }
  char commandLine[MAX_PATH + 2];
  snprintf(commandLine, sizeof commandLine, "\"%s\"", argv[4]);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // No new console: the program shares this one, buffer and window included.
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    fprintf(stderr, "cannot start %s (error %lu)\n", argv[4], GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);

  char request[MAX_PATH];
  snprintf(request, sizeof request, "%s\\request", folder);
  // A change in the folder wakes the wait; the time-out is only a safety net
  // for a notification that never comes.
  HANDLE change = FindFirstChangeNotificationA(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  for (;;) {
    HANDLE waits[2] = {process.hProcess, change};
    const DWORD count = change == INVALID_HANDLE_VALUE ? 1 : 2;
    const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, 200);
    if (woken == WAIT_OBJECT_0) break;
    if (woken == WAIT_OBJECT_0 + 1) FindNextChangeNotification(change);
    if (GetFileAttributesA(request) != INVALID_FILE_ATTRIBUTES) {
      DeleteFileA(request);
      WriteWindow(folder, "window.txt", top, nullptr);
    }
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  WriteWindow(folder, "final.txt", top, &status);
  return static_cast<int>(status);
}
