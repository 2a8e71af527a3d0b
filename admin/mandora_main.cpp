// Mandora: the administration console of the relay service. The main screen
// shows the service's status, refreshed every 400 ms, and its configuration;
// keys 1 to 4 start and stop the service, open the route editor and leave.
#include <windows.h>

#include "config_editor.h"
#include "console.h"
#include "mandora_texts.h"
#include "service_control.h"

void InicioPantalla(void) {
  textbackground(0);
  textcolor(7);
  clrscr();
  gotoxy(2, 1);
  cprintf("__Status");
  gotoxy(2, 5);
  cprintf("__Configuration");
  gotoxy(35, 1);
  cprintf("%s", kMakerAddress);
  textcolor(10);
}

int menu(int y) {
  gotoxy(4, y + 2);
  textcolor(7);
  cprintf("1-Start Service  2-Stop Service  3-Change Config   4-Exit");
  textcolor(10);
  return 1;
}

int main(void) {
  // Without a console there is nothing to draw on and no key to wait for.
  if (!ConsoleAvailable()) return 0;
  int salida = 0;
  while (!salida) {
    InicioPantalla();
    const int r = CargaOpciones();
    menu(r);
    CursorOculto();
    bool redraw = false;
    while (!salida && !redraw) {
      while (!kbhit()) {
        ReportaEstadoServicio(kServiceName);
        // Parks the hidden cursor on line 50, below everything drawn, when the
        // screen has that line; on a 25-line screen line 50 is outside it, so
        // gotoxy leaves the cursor behind the status text.
        gotoxy(39, 50);
        Sleep(400);
      }
      const int ch = getch();
      switch (ch) {
        case '1':
          ArrancaServicio(kServiceName);
          break;
        case '2':
          ParaServicio(kServiceName);
          break;
        case '3':
          CambiaConfig(kServiceName);
          redraw = true;
          break;
        case '4':
          salida = 1;
          break;
        default:
          break;
      }
    }
  }
  CursorVisible();
  textcolor(7);
  clrscr();
  return 1;
}
