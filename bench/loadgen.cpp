// Load generator and backend for the relay benchmark (native Linux program).
//
//   loadgen backend PORT                 serve: first byte 'E' echoes the rest of the
//                                        connection; 'S' + 8-byte length sinks that many
//                                        bytes, then answers one byte 'K'; 'R' + 4-byte size
//                                        answers each whole request of that size with a
//                                        reply of the same size, in one send
//   loadgen bulk PORT BYTES              one connection, BYTES one way; prints MB/s
//   loadgen latency PORT N               N 1-byte round trips; prints p50 and p99 in us
//   loadgen connrate PORT N              N sequential connect/send 16 B/read echo/close;
//                                        the rate counts the connections that succeeded
//   loadgen concurrent PORT C R          C connections at once, R 1-byte round trips each
//   loadgen exchange PORT N SIZE         one connection, N exchanges of a SIZE-byte request
//                                        sent in one send and a SIZE-byte reply; prints p50,
//                                        p99 and max in us and how many took over 30 ms
//   loadgen hold PORT C SECONDS          opens C connections one after another, each
//                                        relayed (one echoed byte), prints how many are
//                                        held, holds them SECONDS (at most 600), closes them
//
// Every client result is one line "key=value ..." on stdout. Every wait is bounded
// by a socket time-out, so a stuck relay ends the run with failures, not a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SetTimeouts(fd, 30);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void Serve(int fd) {
  SetTimeouts(fd, 120);
  char mode = 0;
  if (!RecvAll(fd, &mode, 1)) {
    close(fd);
    return;
  }
  std::vector<char> buf(1 << 16);
  if (mode == 'E') {
    for (;;) {
      ssize_t k = recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(k))) break;
    }
  } else if (mode == 'S') {
    uint64_t left = 0;
    if (RecvAll(fd, &left, sizeof left)) {
      while (left > 0) {
        ssize_t k = recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
        if (k <= 0) break;
        left -= static_cast<uint64_t>(k);
      }
      if (left == 0) SendAll(fd, "K", 1);
    }
  } else if (mode == 'R') {
    // A request/response protocol: the reply is written only once the whole
    // request is in, as a server that parses its request would.
    uint32_t size = 0;
    if (RecvAll(fd, &size, sizeof size) && size > 0 && size <= buf.size()) {
      while (RecvAll(fd, buf.data(), size) && SendAll(fd, buf.data(), size)) {
      }
    }
  }
  close(fd);
}

int Backend(int port) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1024) != 0) {
    perror("backend");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Serve, fd).detach();
  }
}

int Bulk(int port, uint64_t bytes) {
  int fd = Connect(port);
  if (fd < 0) return std::printf("error=connect\n"), 1;
  std::vector<char> buf(1 << 16, 'x');
  auto t0 = Clock::now();
  bool ok = SendAll(fd, "S", 1) && SendAll(fd, &bytes, sizeof bytes);
  for (uint64_t left = bytes; ok && left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ok = SendAll(fd, buf.data(), n);
    left -= n;
  }
  char k = 0;
  ok = ok && RecvAll(fd, &k, 1) && k == 'K';
  double s = SecondsSince(t0);
  close(fd);
  if (!ok) return std::printf("error=transfer\n"), 1;
  std::printf("seconds=%.4f mbps=%.2f\n", s, bytes / s / 1e6);
  return 0;
}

int Latency(int port, int n) {
  int fd = Connect(port);
  if (fd < 0) return std::printf("error=connect\n"), 1;
  if (!SendAll(fd, "E", 1)) return std::printf("error=send\n"), 1;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  char c = 'x';
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!SendAll(fd, &c, 1) || !RecvAll(fd, &c, 1)) {
      close(fd);
      return std::printf("error=roundtrip at=%d\n", i), 1;
    }
    us.push_back(SecondsSince(t0) * 1e6);
  }
  close(fd);
  std::sort(us.begin(), us.end());
  std::printf("p50=%.1f p99=%.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

// Exchanges stop at n or after this long, whichever comes first.
constexpr double kExchangeRunSeconds = 120;

int Exchange(int port, int n, uint32_t size) {
  if (size == 0 || size > (1u << 16)) return std::printf("error=size\n"), 1;
  int fd = Connect(port);
  if (fd < 0) return std::printf("error=connect\n"), 1;
  if (!SendAll(fd, "R", 1) || !SendAll(fd, &size, sizeof size))
    return std::printf("error=send\n"), 1;
  std::vector<char> request(size, 'q'), reply(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n && SecondsSince(start) < kExchangeRunSeconds; ++i) {
    auto t0 = Clock::now();
    if (!SendAll(fd, request.data(), size) || !RecvAll(fd, reply.data(), size)) {
      close(fd);
      return std::printf("error=exchange at=%d\n", i), 1;
    }
    us.push_back(SecondsSince(t0) * 1e6);
  }
  close(fd);
  int slow =
      static_cast<int>(std::count_if(us.begin(), us.end(), [](double u) { return u > 30000; }));
  std::sort(us.begin(), us.end());
  std::printf("p50=%.1f p99=%.1f max=%.1f over30ms=%d count=%zu\n", us[us.size() / 2],
              us[us.size() * 99 / 100], us.back(), slow, us.size());
  return 0;
}

int Hold(int port, int c, int seconds) {
  std::vector<int> held;
  int failures = 0;
  for (int i = 0; i < c; ++i) {
    int fd = Connect(port);
    char x = 'x';
    if (fd >= 0 && SendAll(fd, "Ex", 2) && RecvAll(fd, &x, 1)) {
      held.push_back(fd);
    } else {
      ++failures;
      if (fd >= 0) close(fd);
    }
  }
  std::printf("held=%zu failures=%d\n", held.size(), failures);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::min(std::max(seconds, 0), 600)));
  for (int fd : held) close(fd);
  return 0;
}

int ConnRate(int port, int n) {
  char msg[17] = "E123456789abcdef";  // mode byte and 16 bytes to echo
  char back[16];
  int failures = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      ++failures;
      continue;
    }
    if (!SendAll(fd, msg, 17) || !RecvAll(fd, back, 16)) ++failures;
    close(fd);
  }
  double s = SecondsSince(t0);
  // The rate counts only connections that were relayed: a refused one is fast.
  std::printf("seconds=%.3f rate=%.1f failures=%d\n", s, (n - failures) / s, failures);
  return 0;
}

int Concurrent(int port, int c, int rounds) {
  std::atomic<int> failures{0}, connected{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < c; ++i) {
    threads.emplace_back([&] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        ++connected;
        return;
      }
      ++connected;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool ok = SendAll(fd, "E", 1);
      char x = 'x';
      for (int r = 0; ok && r < rounds; ++r) ok = SendAll(fd, &x, 1) && RecvAll(fd, &x, 1);
      if (!ok) ++failures;
      close(fd);
    });
  }
  while (connected < c) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double connect_s = SecondsSince(t0);
  auto t1 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  std::printf("seconds=%.3f connect_seconds=%.3f failures=%d\n", SecondsSince(t1) + connect_s,
              connect_s, failures.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr, "usage: loadgen backend|bulk|latency|connrate|concurrent|exchange|hold PORT ...\n");
    return 2;
  }
  const char* mode = argv[1];
  int port = std::atoi(argv[2]);
  if (!std::strcmp(mode, "backend")) return Backend(port);
  if (!std::strcmp(mode, "bulk") && argc > 3)
    return Bulk(port, std::strtoull(argv[3], nullptr, 10));
  if (!std::strcmp(mode, "latency") && argc > 3) return Latency(port, std::atoi(argv[3]));
  if (!std::strcmp(mode, "connrate") && argc > 3) return ConnRate(port, std::atoi(argv[3]));
  if (!std::strcmp(mode, "concurrent") && argc > 4)
    return Concurrent(port, std::atoi(argv[3]), std::atoi(argv[4]));
  if (!std::strcmp(mode, "hold") && argc > 4)
    return Hold(port, std::atoi(argv[3]), std::atoi(argv[4]));
  if (!std::strcmp(mode, "exchange") && argc > 4)
    return Exchange(port, std::atoi(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])));
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
