#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zavo/platform/datetime_utils.hpp"
#include "zavo/platform/file_utils.hpp"
#include "zavo/platform/url_utils.hpp"
#include "zavo/platform/zavo_configuration.hpp"

namespace fs = std::filesystem;
namespace utils = zavo::platform::utils;
namespace dt = zavo::platform::datetimeutils;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "platform-utils-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(FileUtils, ReadAndWriteWholeFiles) {
  TempDir dir;
  const std::string empty = (dir / "empty").string();
  std::ofstream(empty).close();
  EXPECT_EQ(utils::read_file_into_string(empty), std::string());
  EXPECT_EQ(utils::read_file_into_string((dir / "missing").string()), std::nullopt);

  const std::string id = (dir / "agent_id").string();
  const std::string bytes("id-1\0\xff", 6);
  EXPECT_TRUE(utils::write_string_to_file(id, bytes));
  EXPECT_EQ(utils::read_file_into_string(id, std::ios::binary), bytes);
  EXPECT_TRUE(utils::write_string_to_file(id, "id-2"));  // replaces, never appends
  EXPECT_EQ(utils::read_file_into_string(id), "id-2");
  EXPECT_TRUE(utils::write_string_to_file(id, "+3", std::ios::out | std::ios::app));
  EXPECT_EQ(utils::read_file_into_string(id), "id-2+3");

  // A missing folder: false, and nothing is made.
  EXPECT_FALSE(utils::write_string_to_file((dir / "no/such/file").string(), "x"));
  EXPECT_FALSE(fs::exists(dir / "no"));
  // A folder in the way: false, and no temporary file is left behind.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(utils::write_string_to_file((dir / "taken").string(), "x"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // empty, agent_id, taken
}

TEST(FileUtils, NewFilesArePrivateAndLinksAreNotFollowed) {
  ScopedUmask umask(022);
  TempDir dir;
  const fs::path written = dir / "endpoint_id";
  ASSERT_TRUE(utils::write_string_to_file(written.string(), "e"));
  EXPECT_EQ(modeOf(written), 0600u);
  const fs::path appended = dir / "log";
  ASSERT_TRUE(utils::write_string_to_file(appended.string(), "a", std::ios::app));
  EXPECT_EQ(modeOf(appended), 0600u);
  for (const char* mode : {"w", "wt", "a", "w+"}) {
    const fs::path key = dir / (std::string("key-") + mode);
    auto [f, err] = utils::epp_fopen(key.string(), mode);
    ASSERT_NE(f, nullptr) << mode << " " << err;
    std::fputs("k", f);
    std::fclose(f);
    EXPECT_EQ(modeOf(key), 0600u) << mode;
  }

  // A link planted at the path: epp_fopen refuses it, the writer replaces the
  // link itself; the file it pointed at is untouched either way.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir / "private.pem";
  fs::create_symlink(victim, link);
  auto [f, err] = utils::epp_fopen(link.string(), "w");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err, ELOOP);
  ASSERT_TRUE(utils::write_string_to_file(link.string(), "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(utils::read_file_into_string(link.string()), "new");
  EXPECT_EQ(utils::read_file_into_string(victim.string()), "keep");

  auto [r, rerr] = utils::epp_fopen((dir / "absent").string(), "r");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(rerr, ENOENT);
  EXPECT_EQ(utils::epp_fopen(victim.string(), "q").second, EINVAL);
}

TEST(FileUtils, WriterKilledMidWriteLeavesOldOrNewContent) {
  TempDir dir;
  const std::string path = (dir / "account_id").string();
  constexpr size_t kSize = 8u << 20;
  ASSERT_TRUE(utils::write_string_to_file(path, std::string(kSize, 'A')));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string b(kSize, 'B'), c(kSize, 'C');
    bool announced = false;
    for (int i = 0;; ++i) {
      if (!announced) {
        announced = true;
        (void)!::write(ready[1], "r", 1);
      }
      utils::write_string_to_file(path, (i % 2) ? b : c);
    }
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Kill while a temporary file is being filled.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".account_id.", 0) == 0) seen = true;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(seen);
  const auto content = utils::read_file_into_string(path);
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->size(), kSize);
  const char first = content->front();
  EXPECT_TRUE(first == 'A' || first == 'B' || first == 'C');
  EXPECT_EQ(content->find_first_not_of(first), std::string::npos) << "torn file";
}

TEST(FileUtils, SizesAndRemoval) {
  TempDir dir;
  std::ofstream(dir / "five") << "12345";
  EXPECT_EQ(utils::get_file_size((dir / "five").string()).value(), 5u);
  const auto folder = utils::get_file_size(dir.path().string());
  EXPECT_FALSE(folder);
  EXPECT_EQ(folder.error(), "file " + dir.path().string() + " does not exist");
  EXPECT_EQ(utils::get_file_size((dir / "none").string()).error(), "file " + (dir / "none").string() + " does not exist");
  // A file-system error other than absence: a loop of links.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  const std::string loop = (dir / "loop-a").string();
  const auto looped = utils::get_file_size(loop);
  EXPECT_EQ(looped.error().rfind("failed determining file size. " + loop + ", , ", 0), 0u) << looped.error();
  EXPECT_NE(looped.error().find("Too many levels of symbolic links"), std::string::npos) << looped.error();

  EXPECT_TRUE(zavo::platform::SSLUtils::del_certificate_from_file((dir / "five").string()));
  EXPECT_FALSE(zavo::platform::SSLUtils::del_certificate_from_file((dir / "five").string()));
}

TEST(FileUtils, TrimOldestFiles) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  auto makeFiles = [&](const TempDir& dir, int files, int folders) {
    for (int i = 0; i < files; ++i) {
      const fs::path p = dir / ("f" + std::to_string(i));
      std::ofstream(p) << i;
      fs::last_write_time(p, base + std::chrono::minutes(files - i));  // f0 is the newest
    }
    for (int i = 0; i < folders; ++i) fs::create_directory(dir / ("d" + std::to_string(i)));
  };
  {
    TempDir dir;
    makeFiles(dir, 5, 2);
    EXPECT_EQ(utils::trim_oldest_files_in_directory(dir.path().string(), 7), std::vector<std::string>{});
    const auto removed = utils::trim_oldest_files_in_directory(dir.path().string(), 4);
    EXPECT_EQ(removed, (std::vector<std::string>{(dir / "f4").string(), (dir / "f3").string(), (dir / "f2").string()}));
    EXPECT_TRUE(fs::exists(dir / "f1"));
    EXPECT_TRUE(fs::exists(dir / "d1"));
  }
  {
    TempDir dir;
    makeFiles(dir, 1, 3);
    EXPECT_EQ(utils::trim_oldest_files_in_directory(dir.path().string(), 1),
              std::vector<std::string>{(dir / "f0").string()});
    EXPECT_TRUE(fs::exists(dir / "d0"));
  }
  EXPECT_THROW(utils::trim_oldest_files_in_directory("/nonexistent-folder-for-trim", 1), fs::filesystem_error);
}

TEST(TextUtils, LowerRemoveRedact) {
  EXPECT_EQ(utils::to_lower("MiXeD-123"), "mixed-123");
  EXPECT_EQ(utils::remove_chars("a-b:c-d", "-:"), "abcd");
  EXPECT_EQ(utils::redact_secret("abcdefghijklm", true), "*********jklm");
  EXPECT_EQ(utils::redact_secret("abcdefghijkl", true), "************");
  EXPECT_EQ(utils::redact_secret("", true), "");
  EXPECT_EQ(utils::redact_secret("abcdefghijklm", false), "[REDACTED]");
}

TEST(UrlUtils, PathOfUrl) {
  namespace url = zavo::platform::urlutils;
  EXPECT_EQ(url::extract_path_from_url("https://cp.example.test/api/v1/logs?token=x#f").value(), "/api/v1/logs");
  EXPECT_EQ(url::extract_path_from_url("https://cp.example.test").value(), "/");
  EXPECT_EQ(url::extract_path_from_url("cp.example.test/api").error(), "Failed to parse URL: cp.example.test/api");
  EXPECT_EQ(url::extract_path_from_url("").error(), "Failed to parse URL: ");
}

TEST(DateTimeUtils, ClocksAndTexts) {
  const int64_t s = dt::get_seconds_since_epoch();
  const int64_t ms = dt::get_milliseconds_since_epoch();
  EXPECT_LE(ms / 1000 - s, 1);
  EXPECT_GE(ms / 1000, s);
  EXPECT_GE(dt::get_microseconds_since_epoch().time_since_epoch().count() / 1000, ms);

  dt::Stopwatch::TimePoint t;
  const auto started = dt::Stopwatch::start_timer(t);
  EXPECT_EQ(started, t);
  EXPECT_GE(dt::Stopwatch::get_ns_since_start(t), 0);
  EXPECT_GE(dt::get_current_time_in_seconds(), 0);

  // The boot time is in the past and does not move between two readings.
  const int64_t boot = dt::system_boot_time();
  EXPECT_LE(boot, s);
  EXPECT_LE(std::llabs(dt::system_boot_time() - boot), 1);
  EXPECT_LE(static_cast<int64_t>(dt::get_time_since_boot() / 1000), s - boot + 1);

  TempDir dir;
  const fs::path f = dir / "stamp";
  std::ofstream(f) << "x";
  fs::last_write_time(f, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  EXPECT_EQ(dt::get_seconds_since_epoch_of_file_modtime(f.string()), 1700000000);
}

TEST(DateTimeUtils, LocalTimeCarriesItsOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const std::string text = dt::get_current_local_time();
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(text.size(), 24u) << text;  // 2026-12-17T21:03:04+0900
  EXPECT_EQ(text.substr(19), "+0900");
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[4], '-');
}

TEST(ZavoConfiguration, EnvironmentTable) {
  const auto& map = zavo::platform::ZavoConfiguration::env_config_map;
  EXPECT_EQ(map.size(), 7u);
  for (const char* env : {"prod", "sta", "ci", "local"}) EXPECT_TRUE(map.at(env).empty()) << env;
  for (const auto& [env, want] : {std::pair{"dev", true}, {"test", true}, {"default", false}}) {
    const auto& settings = map.at(env);
    ASSERT_EQ(settings.size(), 1u) << env;
    EXPECT_EQ(std::any_cast<bool>(settings.at("ignore_unavailable_revocation")), want) << env;
  }
}
