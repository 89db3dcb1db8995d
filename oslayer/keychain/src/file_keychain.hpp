#pragma once
#include "zavo/keychain/keychain.hpp"

#include <filesystem>
#include <mutex>
#include <string>

namespace zavo::keychain {

class FileKeychain final : public Keychain {
 public:
  FileKeychain(std::filesystem::path directory, std::string name, bool rootOnly);
  std::string location() const override { return (directory_ / (name_ + ".keychain")).string(); }

  // Encoding of an item set and its sealing, exposed for the tests.
  static Bytes encode(const std::vector<Item>& items);
  static bool decode(const Bytes& plain, std::vector<Item>* items);
  static Bytes seal(const Bytes& key, const Bytes& plain);
  static bool open(const Bytes& key, const Bytes& sealed, Bytes* plain);

 protected:
  Status transact(bool write, const std::function<Status(std::vector<Item>&)>& body) override;

 private:
  std::filesystem::path directory_;
  std::string name_;
  bool rootOnly_;
  std::mutex mutex_;
};

}  // namespace zavo::keychain
