// Instalvo: creates or removes one Windows service through the Service
// Control Manager, and after a creation writes the service's description,
// its "Parameters" key, the interactive flag and the parameter values.
// Every outcome prints one message; the exit status says which it was.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "instalvo_options.h"

namespace {

// Exit statuses. Success is 1, not 0: 0 means nothing was done.
enum {
  kExitNothingDone = 0,
  kExitOk = 1,
  kExitNoManager = 3,
  kExitRefused = 6,
  kExitCreateFailed = 7,
  kExitRegistry = 8,
};

InstalvoSettings settings;

void Ayuda() {
  printf(
      "\nUsage: Instalvo servicename [-r] [-e exepath] [-d displayname ] [-a] [-y]\n"
      "                [-u user password ] [-p paramkey paramdata ] [-f paramfile]\n"
      "                [-s servicedescription ] [-i]\n");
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

// Opens the Service Control Manager; on failure prints the reason and
// returns nullptr.
SC_HANDLE OpenManager() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    DWORD err = GetLastError();
    printf("Error opening SCManager : %ld\n", static_cast<long>(err));
  }
  return scm;
}

// Marks the open service for deletion. Returns the exit status.
int DeleteOpenService(SC_HANDLE svc) {
  if (!DeleteService(svc)) {
    printf("Error when deleting service %s\n", settings.srvname);
    return kExitRefused;
  }
  printf("Service %s removed successfully\n", settings.srvname);
  return kExitOk;
}

// Deletes the service, after the operator's yes when asked for. Returns the
// exit status.
int RemoveService(SC_HANDLE scm) {
  if (settings.confirmation) {
    printf("Sure you want to delete the %s service ?\n", settings.srvname);
    if ((ReadKey() | 0x20) != 'y') {
      printf("Operation cancelled\n");
      return kExitNothingDone;
    }
  }
  SC_HANDLE svc = OpenServiceA(scm, settings.srvname, DELETE);
  if (svc == nullptr) {
    printf("Error when opening service %s\n", settings.srvname);
    return kExitRefused;
  }
  const int status = DeleteOpenService(svc);
  CloseServiceHandle(svc);
  return status;
}

// Messages for the reasons CreateServiceA gives; any other reason is
// "Error when creating service\n" with kExitCreateFailed.
struct CreateFailure {
  DWORD error;
  const char* message;
};
constexpr CreateFailure kCreateFailures[] = {
    {ERROR_ACCESS_DENIED, "No access rigths to create svc\n"},
    {ERROR_DUP_NAME, "Duplicated name\n"},
    // What the manager gives when the display name is already another
    // service's name or display name.
    {ERROR_DUPLICATE_SERVICE_NAME, "Duplicated name\n"},
    {ERROR_INVALID_SERVICE_ACCOUNT, "Username invalid !\n"},
    {ERROR_SERVICE_EXISTS, "The service already exists\n"},
};

// Creates the service. Returns kExitOk, or the exit status of the refusal.
int CreateTheService(SC_HANDLE scm) {
  if (settings.srvbinary[0] == '\0') {
    printf("The path is not correct \n");
    return kExitRefused;
  }
  DWORD start = settings.automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  const char* user = settings.srvuser[0] != '\0' ? settings.srvuser : nullptr;
  const char* pass = user != nullptr ? settings.srvpass : nullptr;
  SC_HANDLE svc = CreateServiceA(scm, settings.srvname, settings.srvdisplay, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                 settings.srvbinary, nullptr, nullptr, nullptr, user, pass);
  if (svc == nullptr) {
    DWORD err = GetLastError();
    for (const CreateFailure& f : kCreateFailures) {
      if (f.error == err) {
        printf("%s", f.message);
        return kExitRefused;
      }
    }
    printf("Error when creating service\n");
    return kExitCreateFailed;
  }
  printf("Service %s created successfully\n", settings.srvdisplay);
  CloseServiceHandle(svc);
  return kExitOk;
}

LONG SetText(HKEY key, const char* name, const char* text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(strlen(text)) + 1);
}

// Sets SERVICE_INTERACTIVE_PROCESS in the service's "Type". Only a DWORD
// "Type" is changed; anything else there is not a service type to extend.
int MakeInteractive(HKEY svckey) {
  DWORD type = 0;
  DWORD kind = 0;
  DWORD size = sizeof type;
  if (RegQueryValueExA(svckey, "Type", nullptr, &kind, reinterpret_cast<BYTE*>(&type), &size) !=
          ERROR_SUCCESS ||
      kind != REG_DWORD || size != sizeof type) {
    return 0;
  }
  type |= SERVICE_INTERACTIVE_PROCESS;
  return RegSetValueExA(svckey, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type),
                        sizeof type) == ERROR_SUCCESS;
}

// The steps below write what was asked for into the service's keys. The
// service exists once they run; nothing undoes it. A step that fails after
// the keys are open is reported and the remaining steps still run, but the
// run then ends with kExitRegistry: part of what was asked for is missing.
// Each returns the exit status.

// The interactive flag in the service's key and the parameter values in its
// open "Parameters" key.
int WriteFlagAndParameters(HKEY svckey, HKEY params) {
  int status = kExitOk;
  // An interactive service must run as LocalSystem: with an account the
  // flag is not asked for.
  if (settings.interact && settings.srvuser[0] == '\0' && !MakeInteractive(svckey)) {
    printf("Warning: the service couldn't be made interactive\n");
    status = kExitRegistry;
  }
  for (int i = 0; i < settings.ndat; ++i) {
    if (settings.datblank[i]) continue;  // a blank file line holds no parameter
    if (SetText(params, settings.datkey[i], settings.datinfo[i]) != ERROR_SUCCESS) {
      printf("Warning: Parameter %s was not included into the registry\n", settings.datkey[i]);
      status = kExitRegistry;
    }
  }
  return status;
}

// The description, then the "Parameters" key and what goes with it, in the
// open service key.
int WriteServiceKey(HKEY svckey) {
  int status = kExitOk;
  if (settings.srvdescription[0] != '\0' &&
      SetText(svckey, "Description", settings.srvdescription) != ERROR_SUCCESS) {
    printf("Warning: Description was not included into the registry\n");
    status = kExitRegistry;
  }
  HKEY params = nullptr;
  char cls[] = "classParam";
  DWORD disposition = 0;
  if (RegCreateKeyExA(svckey, "Parameters", 0, cls, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &params, &disposition) != ERROR_SUCCESS) {
    printf("Key Parameters couldn't be created\n");
    return kExitRegistry;
  }
  if (WriteFlagAndParameters(svckey, params) != kExitOk) status = kExitRegistry;
  RegCloseKey(params);
  return status;
}

int WriteServiceData() {
  char path[kTextField];
  // CheckSettings bounded the name so that this path fits.
  snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\%s", settings.srvname);
  HKEY svckey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &svckey) != ERROR_SUCCESS) {
    printf("Params couldn't be created\n");
    return kExitRegistry;
  }
  const int status = WriteServiceKey(svckey);
  RegCloseKey(svckey);
  return status;
}

// The two flows. Each opens the manager itself and closes it, and every
// step closes what it opened, on every path: a step that opens a handle
// hands it to the next one and closes it when that one returns.

int RemovalFlow() {
  SC_HANDLE scm = OpenManager();
  if (scm == nullptr) return kExitNoManager;
  const int status = RemoveService(scm);
  CloseServiceHandle(scm);
  return status;
}

// The service, then its registry data once the manager is closed.
int CreationFlow() {
  SC_HANDLE scm = OpenManager();
  if (scm == nullptr) return kExitNoManager;
  const int created = CreateTheService(scm);
  CloseServiceHandle(scm);
  if (created != kExitOk) return created;
  return WriteServiceData();
}

}  // namespace

int main(int argc, char** argv) {
  printf("INSTALVO v1.0 - Service Installation - www.pasarel.example\n");
  if (argc < 2) {
    Ayuda();
    return kExitNothingDone;
  }
  ScanCommandLine(argc, argv, &settings);
  char refusal[kRefusalSize + 64];
  if (!CheckSettings(&settings, refusal, sizeof refusal)) {
    printf("%s", refusal);
    return kExitRefused;
  }
  return settings.removeservice ? RemovalFlow() : CreationFlow();
}
