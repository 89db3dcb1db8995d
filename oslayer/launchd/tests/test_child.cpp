// A supervised program for the tests: appends "started <pid>" to a file, and
// "stopped <pid>" when asked to stop with SIGTERM (unless told to ignore it).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static int gLog = -1;

static void note(const char* what) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %d\n", what, static_cast<int>(::getpid()));
  [[maybe_unused]] auto r = ::write(gLog, line, static_cast<size_t>(n));
}

static void onTerm(int) {
  note("stopped");
  ::_exit(0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gLog = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (gLog < 0) return 1;
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "exit-now") return 3;
  if (mode == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  else std::signal(SIGTERM, onTerm);
  note("started");
  for (;;) ::pause();
}
