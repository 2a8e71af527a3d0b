// A command line from the fuzz bytes: one argument per line, the first line
// the name (argv[1]); argv[0] is the program. An empty input still gives a
// name, an empty one, since the programs scan only when argc is at least 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FuzzArgs {
  std::vector<std::string> args;
  std::vector<char*> argv;

  FuzzArgs(const char* program, const uint8_t* data, size_t size) {
    args.push_back(program);
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    do {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(start, end - start).c_str());  // an argument ends at a NUL
      start = end + 1;
    } while (start <= text.size());
  }

  // Call once the arguments are final.
  char* const* Argv() {
    argv.clear();
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv.data();
  }
  int Argc() const { return static_cast<int>(args.size()); }
};
