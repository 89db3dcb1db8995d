// A process that drives one secure store from commands on standard input, one
// per line, answering one line each:
//   open <scope> <domain>        ok | error <reason>
//   set <key> <json value>       ok | raised <reason>
//   remove <key>                 ok
//   get <key>                    <json value> | none
//   burst <prefix> <count>       ok       (sets <prefix><i> = i for each i)
//   waitfor <key> <json> <ms>    seen | timeout   (until the key reads so)
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "ZavoSharedUtils/ZVSecureStore.hpp"

int main() {
  using namespace zavo;
  // Answers go to standard output: log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("client"));
  std::shared_ptr<ZVSecureStore> store;
  std::mutex mu;
  std::condition_variable cv;
  combine::AnyCancellable sub;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      int scope = 0;
      std::string domain;
      in >> scope >> domain;
      try {
        store = ZVSecureStore::create(domain, scope);
        std::cout << "ok" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
      }
    } else if (!store) {
      std::cout << "error no store" << std::endl;
    } else if (cmd == "set") {
      std::string key, json;
      in >> key;
      std::getline(in >> std::ws, json);
      try {
        store->setObject(plist::Value::fromJSON(json), key);
        std::cout << "ok" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "raised " << e.what() << std::endl;
      }
    } else if (cmd == "remove") {
      std::string key;
      in >> key;
      store->removeObjectForKey(key);
      std::cout << "ok" << std::endl;
    } else if (cmd == "get") {
      std::string key;
      in >> key;
      auto v = store->objectForKey(key);
      std::cout << (v ? v->toJSON() : std::string("none")) << std::endl;
    } else if (cmd == "burst") {
      std::string prefix;
      int count = 0;
      in >> prefix >> count;
      for (int i = 0; i < count; ++i) store->setInteger(i, prefix + std::to_string(i));
      std::cout << "ok" << std::endl;
    } else if (cmd == "waitfor") {
      std::string key, json;
      int ms = 0;
      in >> key >> json >> ms;
      const plist::Value want = plist::Value::fromJSON(json);
      // The observer runs under the store's lock: it copies the value out, and
      // the wait below looks only at the copy (no lock-order inversion).
      std::optional<plist::Value> current;
      bool updated = false;
      sub = store->addObserver(key, [&](ZVSecureStore::ChangePhase phase, const std::string&) {
        if (phase != ZVSecureStore::ChangePhase::didChange) return;
        auto v = store->objectForKey(key);
        std::lock_guard lk(mu);
        current = std::move(v);
        updated = true;
        cv.notify_all();
      });
      auto initial = store->objectForKey(key);
      std::unique_lock lk(mu);
      if (!updated) current = std::move(initial);
      const bool seen = cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return current == want; });
      lk.unlock();
      sub.cancel();
      std::cout << (seen ? "seen" : "timeout") << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
