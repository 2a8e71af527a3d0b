// A destination in a process of its own that resets the connection: inside
// one process Wine delivers a reset as an orderly close, so the relay tests
// start this to see a real one.
// Usage: relay_reset_peer PORT EVENT-NAME. Listens on 127.0.0.1:PORT, sets the
// named event, accepts one connection, reads one block, then resets it.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return 3;
  SOCKET listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, 1) != 0) {
    return 4;
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
  if (!ready) return 5;
  SetEvent(ready);
  SOCKET accepted = accept(listening, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return 6;
  char block[100];
  recv(accepted, block, sizeof(block), 0);
  linger abort = {1, 0};
  setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
  closesocket(accepted);
  closesocket(listening);
  return 0;
}
