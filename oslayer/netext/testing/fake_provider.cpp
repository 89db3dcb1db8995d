// zavo-fake-provider: a scripted packet-tunnel and DNS-proxy provider for the
// tests of nesessiond. The script is the "fakeProvider" dictionary of the
// start options, else of the provider configuration:
//   startDelayMs   answer the start after this long
//   startError     {domain, code}: answer the start with this error, then exit
//   crashAfterMs   die by SIGKILL this long after the start arrived
//   ignoreStop     never answer a stop, and ignore SIGTERM
//   reassertForMs  once connected, reassert for this long
//   cancelAfterMs  once connected, cancel with an error after this long
//   answerTwice    answer the start twice (the second answer must be dropped)
// App messages are answered "echo:<text>". Every event is one line on
// standard output (the daemon appends it to the program's log).
#include <zavo/dispatch/queue.hpp>
#include <zavo/netext/provider.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

using namespace zavo;
using namespace zavo::netext;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUsage =
    "usage: zavo-fake-provider [-h|--help]\n"
    "A scripted network-extension provider for tests; started by nesessiond with\n"
    "ZAVO_NE_HOST_FD and ZAVO_NE_PROVIDER in its environment.\n";

void event(const std::string& line) {
  std::printf("fake-provider pid %d: %s\n", static_cast<int>(::getpid()), line.c_str());
  std::fflush(stdout);
}

std::optional<std::int64_t> intOf(const plist::Dictionary& d, const char* k) {
  auto it = d.find(k);
  if (it == d.end()) return std::nullopt;
  return it->second.asInt64();
}

plist::Dictionary scriptOf(const std::optional<plist::Dictionary>& options, const std::optional<plist::Dictionary>& config) {
  for (const auto* src : {options ? &*options : nullptr, config ? &*config : nullptr}) {
    if (!src) continue;
    auto it = src->find("fakeProvider");
    if (it != src->end() && it->second.asDictionary()) return *it->second.asDictionary();
  }
  return {};
}

class FakeTunnel : public NEPacketTunnelProvider {
 public:
  void startTunnel(const std::optional<plist::Dictionary>& options, StartCompletion completion) override {
    ++starts_;
    const auto script = scriptOf(options, protocolConfiguration().providerConfiguration);
    event("startTunnel #" + std::to_string(starts_) + (options ? " with options" : " without options"));
    if (auto crash = intOf(script, "crashAfterMs")) {
      queue_->asyncAfter(std::chrono::milliseconds(*crash), [] {
        event("crashing");
        ::kill(::getpid(), SIGKILL);
      });
    }
    if (auto it = script.find("ignoreStop"); it != script.end() && it->second.asBool().value_or(false)) {
      ignoreStop_ = true;
      std::signal(SIGTERM, SIG_IGN);
    }
    std::optional<NEError> error;
    if (auto it = script.find("startError"); it != script.end()) error = NEError::fromPlist(it->second);
    const auto delay = std::chrono::milliseconds(intOf(script, "startDelayMs").value_or(0));
    const auto reassert = intOf(script, "reassertForMs");
    const auto cancel = intOf(script, "cancelAfterMs");
    const bool twice = script.count("answerTwice") && script.at("answerTwice").asBool().value_or(false);
    auto self = std::static_pointer_cast<FakeTunnel>(shared_from_this());
    queue_->asyncAfter(delay, [self, completion, error, reassert, cancel, twice] {
      completion(error);
      if (twice) completion(NEError{std::string(kNETunnelProviderErrorDomain), 1, "second answer"});
      if (error) {
        event("answered the start with " + error->shortText() + "; exiting");
        ::_exit(0);
      }
      event("connected");
      if (reassert) {
        self->setReasserting(true);
        event("reasserting");
        self->queue_->asyncAfter(std::chrono::milliseconds(*reassert), [self] {
          self->setReasserting(false);
          event("reasserted");
        });
      }
      if (cancel)
        self->queue_->asyncAfter(std::chrono::milliseconds(*cancel), [self] {
          event("cancelling");
          self->cancelTunnelWithError(NEError{std::string(kNETunnelProviderErrorDomain), 7, "fake provider cancelled"});
        });
    });
  }

  void stopTunnel(NEProviderStopReason reason, std::function<void()> completion) override {
    event("stopTunnel reason " + std::to_string(static_cast<int>(reason)));
    if (ignoreStop_) return;  // never answers
    completion();
  }

  void handleAppMessage(const Bytes& data, const AppMessageSender& sender, MessageCompletion completion) override {
    event("message of " + std::to_string(data.size()) + " bytes from uid " + std::to_string(sender.uid) + " " + sender.program);
    std::string text(data.begin(), data.end());
    const std::string answer = "echo:" + text;
    completion(Bytes(answer.begin(), answer.end()));
  }

  void sleep(std::function<void()> completion) override {
    event("sleep");
    completion();
  }
  void wake() override { event("wake"); }

 private:
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::serial("fake-provider");
  int starts_ = 0;
  bool ignoreStop_ = false;
};

class FakeProxy : public NEDNSProxyProvider {
 public:
  void startProxy(const std::optional<plist::Dictionary>&, StartCompletion completion) override {
    event("startProxy providerConfiguration " + plist::Value(providerConfiguration()).toJSON());
    completion(std::nullopt);
  }
  void stopProxy(NEProviderStopReason reason, std::function<void()> completion) override {
    event("stopProxy reason " + std::to_string(static_cast<int>(reason)));
    completion();
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "zavo-fake-provider: unknown argument %s\n%s", argv[i], kUsage);
    return 64;
  }
  spdlog::set_default_logger(spdlog::stdout_logger_mt("fake-provider"));
  spdlog::flush_on(spdlog::level::info);
  ProviderFactory f;
  f.packetTunnel = [] { return std::make_shared<FakeTunnel>(); };
  f.dnsProxy = [] { return std::make_shared<FakeProxy>(); };
  const int rc = startSystemExtensionMode(f);
  event("exiting with " + std::to_string(rc));
  std::fflush(stdout);
  ::_exit(rc);
}
