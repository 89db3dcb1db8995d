#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <zavo/keychain/keychain.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

namespace fs = std::filesystem;
using namespace zavo::keychain;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Item password(std::string service, std::string_view secret) {
  Item i;
  i.attributes.service = std::move(service);
  i.attributes.accessGroup = "group";
  i.data = bytes(secret);
  return i;
}

Query byRef(const Bytes& ref) {
  Query q;
  q.persistentRef = ref;
  return q;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// The item logic is the same over memory and files.
class KeychainKinds : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<Keychain> make() { return GetParam() ? Keychain::open(Scope::user) : Keychain::inMemory(); }
  zavo::paths::ScopedTestRoot root_;
};

TEST_P(KeychainKinds, ItemsAreAddedFoundChangedAndRemovedByReference) {
  auto kc = make();
  Bytes r1, r2;
  ASSERT_EQ(kc->add(password("a", "one"), &r1), Status::success);
  ASSERT_EQ(kc->add(password("b", "two"), &r2), Status::success);
  EXPECT_NE(r1, r2);

  Item found;
  ASSERT_EQ(kc->copyMatching(byRef(r2), &found), Status::success);
  EXPECT_EQ(found.data, bytes("two"));
  EXPECT_EQ(found.attributes.service, "b");
  EXPECT_EQ(found.persistentRef, r2);

  Changes c;
  c.data = bytes("TWO");
  ASSERT_EQ(kc->update(byRef(r2), c), Status::success);
  ASSERT_EQ(kc->copyMatching(byRef(r1), &found), Status::success);
  EXPECT_EQ(found.data, bytes("one")) << "an update by reference touches that item only";
  ASSERT_EQ(kc->copyMatching(byRef(r2), &found), Status::success);
  EXPECT_EQ(found.data, bytes("TWO"));

  ASSERT_EQ(kc->remove(byRef(r1)), Status::success);
  EXPECT_EQ(kc->copyMatching(byRef(r1), &found), Status::itemNotFound);
  EXPECT_EQ(kc->remove(byRef(r1)), Status::itemNotFound);
  EXPECT_EQ(kc->update(byRef(r1), c), Status::itemNotFound);
  std::vector<Item> all;
  ASSERT_EQ(kc->copyAll(Query{}, &all), Status::success);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].persistentRef, r2);
}

TEST_P(KeychainKinds, QueriesMatchEveryGivenAttribute) {
  auto kc = make();
  Item plain = password("svc", "x");
  plain.attributes.account = "acct";
  Item synced = password("svc2", "y");
  synced.attributes.synchronizable = true;
  Item empty = password("svc3", "");
  ASSERT_EQ(kc->add(plain), Status::success);
  ASSERT_EQ(kc->add(synced), Status::success);
  ASSERT_EQ(kc->add(empty), Status::success);

  struct Case {
    Query q;
    std::size_t count;
  };
  Query bySvc;
  bySvc.service = "svc";
  Query byWrongAccount = bySvc;
  byWrongAccount.account = "other";
  Query syncedOnly;
  syncedOnly.synchronizable = SynchronizableMatch::yes;
  Query anySync;
  anySync.synchronizable = SynchronizableMatch::any;
  Query keys;
  keys.itemClass = ItemClass::key;
  for (const auto& [q, count] : {Case{bySvc, 1}, Case{byWrongAccount, 0}, Case{Query{}, 2}, Case{syncedOnly, 1},
                                 Case{anySync, 3}, Case{keys, 0}}) {
    std::vector<Item> out;
    Status s = kc->copyAll(q, &out);
    EXPECT_EQ(s, count ? Status::success : Status::itemNotFound);
    EXPECT_EQ(out.size(), count);
  }
  Query third;
  third.service = "svc3";
  Item got;
  ASSERT_EQ(kc->copyMatching(third, &got), Status::success);
  EXPECT_TRUE(got.data.empty()) << "an empty secret stays an item";
}

TEST_P(KeychainKinds, SameServiceAccountAndGroupIsADuplicate) {
  auto kc = make();
  ASSERT_EQ(kc->add(password("svc", "1")), Status::success);
  EXPECT_EQ(kc->add(password("svc", "2")), Status::duplicateItem);
  Item other = password("svc", "3");
  other.attributes.account = "someone";
  Bytes ref;
  ASSERT_EQ(kc->add(other, &ref), Status::success);
  // Renaming it onto the first would merge two items: refused, nothing changed.
  Changes c;
  c.attributes = password("svc", "").attributes;
  EXPECT_EQ(kc->update(byRef(ref), c), Status::duplicateItem);
  Item got;
  ASSERT_EQ(kc->copyMatching(byRef(ref), &got), Status::success);
  EXPECT_EQ(got.attributes.account, "someone");
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, KeychainKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

class FileKeychainTest : public ::testing::Test {
 protected:
  fs::path dir() const { return zavo::paths::userDataDir() / "keychain"; }
  fs::path store() const { return dir() / "login.keychain"; }
  fs::path key() const { return dir() / "login.key"; }
  zavo::paths::ScopedTestRoot root_;
};

TEST_F(FileKeychainTest, ItemsSurviveReopeningAndFilesArePrivate) {
  Bytes ref;
  ASSERT_EQ(Keychain::open(Scope::user)->add(password("svc", "secret"), &ref), Status::success);
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_EQ(mode(store()), 0600u);
  EXPECT_EQ(mode(key()), 0600u);
  EXPECT_EQ(fs::file_size(key()), 32u);

  Item got;
  ASSERT_EQ(Keychain::open(Scope::user)->copyMatching(byRef(ref), &got), Status::success);
  EXPECT_EQ(got.data, bytes("secret"));

  // The secret never appears in the clear on disk.
  Bytes raw = readFile(store());
  auto secret = bytes("secret");
  EXPECT_EQ(std::search(raw.begin(), raw.end(), secret.begin(), secret.end()), raw.end());
}

TEST_F(FileKeychainTest, ReadingNothingCreatesNothing) {
  Item got;
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, &got), Status::itemNotFound);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(FileKeychainTest, AnyFlippedByteFailsEveryOperationAndLeavesTheFile) {
  Bytes ref;
  ASSERT_EQ(Keychain::open(Scope::user)->add(password("svc", "secret"), &ref), Status::success);
  const Bytes good = readFile(store());
  // Header, nonce, body and tag: each position must be covered.
  for (std::size_t pos : {std::size_t{0}, std::size_t{4}, std::size_t{7}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[pos] ^= 0x01;
    writeFile(store(), bad);
    auto kc = Keychain::open(Scope::user);
    Item got;
    EXPECT_EQ(kc->copyMatching(byRef(ref), &got), Status::decode) << "byte " << pos;
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(kc->add(password("new", "x")), Status::decode);
    EXPECT_EQ(kc->remove(byRef(ref)), Status::decode);
    EXPECT_EQ(readFile(store()), bad) << "a damaged keychain is never overwritten";
  }
  Bytes cut(good.begin(), good.begin() + 20);
  writeFile(store(), cut);
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(byRef(ref), nullptr), Status::decode);
  writeFile(store(), good);
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(byRef(ref), nullptr), Status::success);
}

TEST_F(FileKeychainTest, AnotherKeyOrNoKeyCannotReadTheStore) {
  ASSERT_EQ(Keychain::open(Scope::user)->add(password("svc", "secret")), Status::success);
  Bytes k = readFile(key());
  k[0] ^= 0xff;
  writeFile(key(), k);
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::decode);
  fs::remove(key());
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::decode);
  EXPECT_EQ(Keychain::open(Scope::user)->add(password("svc2", "x")), Status::decode);
  EXPECT_FALSE(fs::exists(key())) << "a key is never made up for an existing store";
}

TEST_F(FileKeychainTest, KeyFileOrDirectoryOpenToOthersIsRefused) {
  ASSERT_EQ(Keychain::open(Scope::user)->add(password("svc", "secret")), Status::success);
  fs::permissions(key(), fs::perms(0644));
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::invalidKeychain);
  fs::permissions(key(), fs::perms(0600));
  fs::permissions(store(), fs::perms(0640));
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::invalidKeychain);
  fs::permissions(store(), fs::perms(0600));
  fs::permissions(dir(), fs::perms(0777));
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::invalidKeychain);
  fs::permissions(dir(), fs::perms(0700));
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(Query{}, nullptr), Status::success);
}

TEST_F(FileKeychainTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Separate instances, as separate processes would have.
      auto kc = Keychain::open(Scope::user);
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(kc->add(password(std::to_string(t) + "/" + std::to_string(i), "x")), Status::success);
    });
  for (auto& th : threads) th.join();
  std::vector<Item> all;
  ASSERT_EQ(Keychain::open(Scope::user)->copyAll(Query{}, &all), Status::success);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(FileKeychainTest, SystemScopeIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to compare root and another user";
  Bytes ref;
  ASSERT_EQ(Keychain::open(Scope::system)->add(password("svc", "root secret"), &ref), Status::success);
  const fs::path sys = zavo::paths::stateDir() / "keychain";
  EXPECT_EQ(mode(sys), 0700u);
  EXPECT_EQ(mode(sys / "system.keychain"), 0600u);
  EXPECT_EQ(mode(sys / "system.key"), 0600u);

  // Another user neither reads it nor gets a user keychain in its place: the
  // keychain's own modes keep it out, not those of the test's root folder.
  fs::permissions(root_.path(), fs::perms(0755));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto kc = Keychain::open(Scope::system);
    if (kc->copyMatching(byRef(ref), nullptr) != Status::authFailed) _exit(11);
    if (kc->add(password("x", "y")) != Status::authFailed) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KeychainStatus, TextsForKnownStatusesOnly) {
  EXPECT_TRUE(errorMessage(Status::itemNotFound).has_value());
  EXPECT_TRUE(errorMessage(-25300).has_value());
  EXPECT_FALSE(errorMessage(-12345).has_value());
}
