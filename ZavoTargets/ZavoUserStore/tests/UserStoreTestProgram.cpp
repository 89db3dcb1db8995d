// A second process on the same database file, for the cross-process tests
// and the benchmark.
//   backup-loop <db> <application support> <version>   saves backups until killed, "saved" after each
//   add <db> <prefix> <count>                           adds <prefix>0.. users; status 0 when every add succeeded
//   write <db> <name> <account> [server address]        adds one user
#include <cstdio>
#include <iostream>
#include <string>

#include "ZavoUserStore/DBManager.hpp"

using namespace zavo;

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "backup-loop" && argc == 5) {
    DefaultDatabaseFileManager fm;
    const auto version = std::stoull(argv[4]);
    for (;;) {
      if (!DBManager::saveDatabaseBackup(version, fm, argv[2], argv[3])) return 1;
      std::printf("saved\n");
      std::fflush(stdout);
    }
  }
  if (cmd == "add" && argc == 5) {
    DBManager::configureDefaultDatabase(std::filesystem::path(argv[2]), nullptr);
    DBManager manager;
    const int count = std::stoi(argv[4]);
    int failed = 0;
    for (int i = 0; i < count; ++i)
      if (!manager.addUser(argv[3] + std::to_string(i), "acme", {}, {}, {}, {}, {}).first) ++failed;
    std::printf("failed %d\n", failed);
    return failed == 0 ? 0 : 1;
  }
  if (cmd == "write" && (argc == 5 || argc == 6)) {
    DBManager::configureDefaultDatabase(std::filesystem::path(argv[2]), nullptr);
    DBManager manager;
    std::optional<std::string> address;
    if (argc == 6) address = argv[5];
    return manager.addUser(argv[3], argv[4], {}, {}, {}, {}, address).first ? 0 : 1;
  }
  std::cerr << "usage: UserStoreTestProgram backup-loop|add|write ...\n";
  return 64;
}
