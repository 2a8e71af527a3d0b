// Bitacor: registers a program as a source of one of the classic event logs
// (its key below the log's key, with the message file and the event types it
// reports), or removes that registration. Every outcome prints one message;
// the exit status says which it was.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bitacor_options.h"

namespace {

// Exit statuses. Success is 1, not 0: 0 means nothing was done.
enum {
  kExitNothingDone = 0,
  kExitOk = 1,
  kExitRefused = 6,
  kExitRegistry = 8,
};

// Error, warning and information events: the types a source can report.
constexpr DWORD tsupo = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

BitacorSettings settings;

void Ayuda() {
  printf("\nUsage: Bitacor servicename [-r] [-app|-sec|-sys] [-e messagefilepath] [-y]\n");
}

// Reads one key press without echo and without waiting for Enter, and
// returns its character (0 for a key without one, such as F1). When the
// input is not a console (a pipe or a file), one byte of it stands for the
// key; the end of the input reads as 0.
char ReadKey() {
  fflush(stdout);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
    for (;;) {
      INPUT_RECORD rec;
      DWORD got = 0;
      if (!ReadConsoleInputA(in, &rec, 1, &got)) return 0;
      if (got != 1 || rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
      WORD vk = rec.Event.KeyEvent.wVirtualKeyCode;
      // Shift, Ctrl, Alt and the lock keys come as records of their own
      // before the key they modify; they are not the answer.
      if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_CAPITAL ||
          vk == VK_NUMLOCK || vk == VK_SCROLL || vk == VK_LWIN || vk == VK_RWIN) {
        continue;
      }
      return rec.Event.KeyEvent.uChar.AsciiChar;
    }
  }
  char c = 0;
  DWORD got = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !ReadFile(in, &c, 1, &got, nullptr) ||
      got != 1) {
    return 0;
  }
  return c;
}

// Opens "SYSTEM\CurrentControlSet\Services\EventLog\<log>"; 0 on failure.
HKEY OpenLogKey() {
  char path[kTextField];
  snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\%s",
           EvLog[settings.eventlog]);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

// Each flow opens the log's key itself and closes it, and every step closes
// what it opened, on every path: a step that opens a key hands it to the
// next one and closes it when that one returns. Each returns the exit status.

// Deletes the source's key below the open log key.
int DeleteSourceKey(HKEY logkey) {
  if (RegDeleteKeyA(logkey, settings.srvname) != ERROR_SUCCESS) {
    printf("Key %s doesn't exists\n", settings.srvname);
    return kExitNothingDone;
  }
  printf("Event log for '%s' was successfully removed from %s log\n", settings.srvname,
         EvLog[settings.eventlog]);
  return kExitOk;
}

// Removes the source's key, after the operator's yes when asked for.
int RemoveSource() {
  if (settings.confirmation) {
    printf("Sure you want to delete the registry information of the '%s' events ?\n",
           settings.srvname);
    if ((ReadKey() | 0x20) != 'y') {
      printf("Operation cancelled\n");
      return kExitNothingDone;
    }
  }
  HKEY logkey = OpenLogKey();
  if (logkey == nullptr) {
    printf("Cannot open the registry\n");
    return kExitNothingDone;
  }
  const int status = DeleteSourceKey(logkey);
  RegCloseKey(logkey);
  return status;
}

// Writes the message file and the event types into the open source key.
int WriteSourceValues(HKEY source) {
  // REG_EXPAND_SZ: the event viewer expands references such as
  // %SystemRoot% in the path when it loads the message file.
  if (RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(settings.srvbinary),
                     static_cast<DWORD>(strlen(settings.srvbinary)) + 1) != ERROR_SUCCESS) {
    printf("Value 'EventMessageFile' couldn't be created or changed\n");
    return kExitRegistry;
  }
  if (RegSetValueExA(source, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tsupo),
                     sizeof tsupo) != ERROR_SUCCESS) {
    printf("Value 'TypesSupported' couldn't be created or changed\n");
    return kExitRegistry;
  }
  // Ends without a line feed: the command prompt follows on the same line.
  printf("Events for %s are now ready into the %s log", settings.srvname, EvLog[settings.eventlog]);
  return kExitOk;
}

// Creates or opens the source's key below the open log key and fills it.
int CreateSourceKey(HKEY logkey) {
  HKEY source = nullptr;
  char cls[] = "classParam";
  DWORD disposition = 0;
  if (RegCreateKeyExA(logkey, settings.srvname, 0, cls, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &source, &disposition) != ERROR_SUCCESS) {
    printf("Key %s couldn't be created\n", settings.srvname);
    return kExitRegistry;
  }
  const int status = WriteSourceValues(source);
  RegCloseKey(source);
  return status;
}

// Creates or updates the source's key.
int RegisterSource() {
  if (settings.srvbinary[0] == '\0') {
    printf("The path is not correct \n");
    return kExitRefused;
  }
  HKEY logkey = OpenLogKey();
  if (logkey == nullptr) {
    printf("Cannot open the registry\n");
    return kExitRegistry;
  }
  const int status = CreateSourceKey(logkey);
  RegCloseKey(logkey);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  printf("BITACOR v1.0 - EventLog Setup - www.pasarel.example\n");
  if (argc < 2) {
    Ayuda();
    return kExitNothingDone;
  }
  ScanCommandLine(argc, argv, &settings);
  char refusal[128];
  if (!CheckSettings(&settings, refusal, sizeof refusal)) {
    printf("%s", refusal);
    return kExitRefused;
  }
  if (settings.removeservice) return RemoveSource();
  return RegisterSource();
}
