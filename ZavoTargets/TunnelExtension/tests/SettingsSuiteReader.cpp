// A second process for the settings tests: prints the shared suite's value
// of a key as JSON, or "absent".
#include <zavo/defaults/defaults.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zavo::defaults::Suite suite("QX7WD2RM5T.group");
  auto v = suite.object(argv[1]);
  std::printf("%s\n", v ? v->toJSON().c_str() : "absent");
  std::fflush(stdout);
  std::_Exit(0);
}
