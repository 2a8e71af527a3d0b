#include "config_editor.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "config_core.h"
#include "console.h"
#include "mandora_texts.h"

namespace {

// The relay service's parameters key. Mandora never creates it: the
// installer does.
constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\PasarelSvc\\Parameters";

// The routes as the last CargaOpciones found them; slot i holds route i.
st_ruta datruta[kRouteCount];

}  // namespace

int CargaValor(const char* val, char* dat) {
  dat[0] = '\0';
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD type;
  DWORD size = kValueSize - 1;
  const LONG status =
      RegQueryValueExA(key, val, nullptr, &type, reinterpret_cast<BYTE*>(dat), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return 0;
  dat[size < static_cast<DWORD>(kValueSize) ? size : kValueSize - 1] = '\0';
  return 1;
}

int GrabaValor(const char* val, const char* dat) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return 0;
  }
  RegSetValueExA(key, val, 0, REG_SZ, reinterpret_cast<const BYTE*>(dat),
                 static_cast<DWORD>(strlen(dat)) + 1);
  RegCloseKey(key);
  return 0;
}

int EliminaValor(const char* val) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return 0;
  }
  RegDeleteValueA(key, val);
  RegCloseKey(key);
  return 0;
}

int CargaOpciones(void) {
  char text[kValueSize];
  char line[400];
  int row = 6;
  gotoxy(4, row);
  if (CargaValor("LogDir", text)) {
    FormatLogDirLine(text, line, sizeof line);
  } else {
    char system[kValueSize] = "";
    const UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system) system[0] = '\0';
    FormatDefaultLogDirLine(system, line, sizeof line);
  }
  cprintf("%s", line);

  row = 7;
  gotoxy(4, row);
  if (CargaValor("Debug", text)) {
    cprintf("%s", DebugLine(text));
    row = 8;
  }

  ClearRoutes(datruta);
  for (int i = 0; i < kRouteCount; i++) {
    char name[kRouteFieldSize];
    SpacedRouteName(i, name, sizeof name);
    if (!CargaValor(name, text)) {
      JoinedRouteName(i, name, sizeof name);
      if (!CargaValor(name, text)) continue;
    }
    st_ruta& route = datruta[i];
    CopyText(route.rutaid, sizeof route.rutaid, name);
    ParseRouteText(text, &route);
    gotoxy(4, row);
    FormatRouteLine(i, route, line, sizeof line);
    cprintf("%s", line);
    row++;
  }
  return row;
}

int PantallaConfig(void) {
  clrscr();
  textcolor(10);
  const int r = CargaOpciones();
  textcolor(7);
  gotoxy(1, 4);
  cprintf("__Change Configuration");
  gotoxy(4, r + 1);
  cprintf("1-Add Route    2-Delete Route      3-Exit%43s", "");
  gotoxy(35, 1);
  cprintf("%s", kMakerAddress);
  return r + 1;
}

namespace {

// Puts a prompt at the start of the prompt row, the whole row cleared first
// so that nothing of a longer earlier answer stays beside it.
void Prompt(int row, const char* text) {
  gotoxy(1, row);
  clreol();
  gotoxy(4, row);
  cprintf("%s", text);
}

// Answers end at white space, normally Enter. An answer that gives no number
// cancels its action, and the rest of it is read and dropped: typed on, its
// keys would otherwise reach the menu ("x21" would delete route 1).
bool ReadNumber(int* value) {
  if (cscanf("%d", value) == 1) return true;
  cskipword();
  return false;
}

// The host answer, one word. A host that fills the buffer is too long for a
// route and is refused later; the rest of it is read too, so that none of
// its characters answers the next prompt or acts as a menu key.
bool ReadHost(char ipadd[kValueSize]) {
  const bool answered = cscanf("%259s", ipadd) == 1;
  if (!answered || strlen(ipadd) == kValueSize - 1) cskipword();
  return answered;
}

}  // namespace

int CambiaConfig(const char* srvname) {
  (void)srvname;
  int p = PantallaConfig() + 2;
  for (;;) {
    CursorOculto();
    const int ch = getch();
    if (ch == '1') {
      CursorVisible();
      int portori = 0;
      int portdes = 0;
      char ipadd[kValueSize] = "";
      // An answer that gives no number, or no host, cancels the add.
      Prompt(p, "Enter local port : ");
      bool answered = ReadNumber(&portori);
      if (answered) {
        Prompt(p, "Enter destination IP : ");
        answered = ReadHost(ipadd);
      }
      if (answered) {
        Prompt(p, "Enter destination port : ");
        answered = ReadNumber(&portdes);
      }
      if (answered) AnadirRuta(portori, ipadd, portdes);
      p = PantallaConfig() + 2;
    } else if (ch == '2') {
      CursorVisible();
      int del = 0;
      Prompt(p, "Enter route to delete : ");
      if (ReadNumber(&del)) BorrarRuta(del);
      p = PantallaConfig() + 2;
    } else if (ch == '3' || ch < 0) {
      // A console that can no longer be read leaves the screen as "3" does.
      return 0;
    }
  }
}

void AnadirRuta(int portori, const char* ipadd, int portdes) {
  // A host longer than the route field could never be shown or deleted as
  // it was typed: it is refused, and nothing is stored.
  if (!RouteHostFits(ipadd)) return;
  const int i = LowestFreeRoute(datruta);
  if (i == kRouteCount) return;
  st_ruta& route = datruta[i];
  SpacedRouteName(i, route.rutaid, sizeof route.rutaid);
  route.portori = portori;
  route.portdes = portdes;
  CopyText(route.ipadd, sizeof route.ipadd, ipadd);
  char text[kValueSize];
  FormatRouteText(portori, ipadd, portdes, text, sizeof text);
  GrabaValor(route.rutaid, text);
}

void BorrarRuta(int del) {
  char name[kRouteFieldSize];
  const int slot = FindRouteToDelete(datruta, del, name, sizeof name);
  if (slot == kRouteCount) return;
  EliminaValor(name);
  datruta[slot].rutaid[0] = '\0';
}
