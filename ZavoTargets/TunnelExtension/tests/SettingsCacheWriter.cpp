// Rewrites the settings cache file again and again with one of two large
// contents, printing "wrote" after each, until it is killed.
#include <TunnelExtension/SettingsCacheFile.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string a(std::stoul(argv[2]), 'a'), b(std::stoul(argv[3]), 'b');
  for (unsigned long i = 0;; ++i) {
    zavo::settingscache::replaceFileContent(argv[1], "{\"fill\": \"" + ((i % 2) ? b : a) + "\"}");
    std::printf("wrote\n");
    std::fflush(stdout);
  }
}
