// The relay's per-block loop and nothing else, as a Windows program: one
// connection at a time, a select wait on both sockets, a zero-time select for
// room, one recv of up to 768 bytes and one send. Run under the same Wine as
// Quendar, it shows what the design itself costs there, so that the benchmark
// can tell that cost from anything Quendar adds.
//
//   designloop.exe LOCALPORT DESTPORT      (destination on 127.0.0.1)
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  WSADATA data;
  if (WSAStartup(0x0002, &data) != 0) return 1;
  SOCKET listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(atoi(argv[1])));
  if (bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listening, SOMAXCONN) != 0) {
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    SOCKET source = accept(listening, NULL, NULL);
    if (source == INVALID_SOCKET) continue;
    SOCKET destination = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(atoi(argv[2])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(destination, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char buffer[768];
      SOCKET directions[2][2] = {{source, destination}, {destination, source}};
      for (bool open = true; open;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(source, &readable);
        FD_SET(destination, &readable);
        if (select(0, &readable, NULL, NULL, NULL) == SOCKET_ERROR) break;
        for (SOCKET* d : directions) {
          if (!open || !FD_ISSET(d[0], &readable)) continue;
          fd_set writable;
          FD_ZERO(&writable);
          FD_SET(d[1], &writable);
          timeval now = {0, 0};
          if (select(0, NULL, &writable, NULL, &now) <= 0) continue;
          int n = recv(d[0], buffer, sizeof buffer, 0);
          open = n > 0 && send(d[1], buffer, n, 0) == n;
        }
      }
    }
    closesocket(source);
    closesocket(destination);
  }
}
