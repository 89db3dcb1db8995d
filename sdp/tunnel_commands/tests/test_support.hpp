#pragma once
// Fakes shared by the tests: a virtual clock, a host that records what the
// handling asked of it, and a capture of the "tuncmd" log lines.

#include <tunnel_commands/dispatcher.hpp>
#include <tunnel_commands/logging.hpp>
#include <tunnel_commands/wire.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace zavo::zavolib::commands::test {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wallNow() const override { return wall; }
  std::chrono::steady_clock::time_point steadyNow() const override { return steady; }
  void advance(std::chrono::microseconds d) {
    wall += d;
    steady += d;
  }
};

struct Step {
  std::string category, function, text;
  int code;
};

class FakeHost final : public CommandHost {
 public:
  std::vector<std::vector<uint8_t>> written;
  std::vector<Step> steps;
  int popForgotten = 0;
  std::vector<ConfigurationUpdate> configurations;
  uint32_t osType = 3;  // OS_LINUX
  Result writeResult = Result::ERR_OK;

  Result writeToTunnel(std::span<const uint8_t> m) override {
    written.emplace_back(m.begin(), m.end());
    return writeResult;
  }
  void reportStep(std::string_view c, std::string_view f, std::string_view t, int code) override {
    steps.push_back({std::string(c), std::string(f), std::string(t), code});
  }
  void forgetCurrentPop() override { ++popForgotten; }
  void receivedConfiguration(const ConfigurationUpdate& u) override { configurations.push_back(u); }
  uint32_t deviceOsType() const override { return osType; }
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l|%v");
    loggers_ = {commandLogger(), registrationLogger(), postureLogger()};
    for (auto& l : loggers_) {
      levels_.push_back(l->level());
      l->set_level(spdlog::level::trace);
      l->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      auto& s = loggers_[i]->sinks();
      s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
      loggers_[i]->set_level(levels_[i]);
    }
  }
  std::string text() const { return out_.str(); }
  // Whether a line of that level (spdlog short name: "error", "warning",
  // "info", "debug", "trace") holds the text.
  bool has(const std::string& level, const std::string& needle) const {
    std::istringstream in(out_.str());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(level + "|", 0) == 0 && line.find(needle) != std::string::npos) return true;
    return false;
  }
  bool contains(const std::string& needle) const { return out_.str().find(needle) != std::string::npos; }
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> levels_;
};

template <class M>
std::vector<uint8_t> pack(const M& m) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(packMessage(&m.base, out));
  return out;
}

// A packed Command; payload only when given.
inline std::vector<uint8_t> command(int id, int type, uint32_t corr, const std::vector<uint8_t>* payload) {
  Proto__DtlsCmdV2__Command c;
  proto__dtls_cmd_v2__command__init(&c);
  c.command_id = static_cast<Proto__DtlsCmdV2__Command__Id>(id);
  c.command_type = static_cast<Proto__DtlsCmdV2__Command__Type>(type);
  c.correlation_id = corr;
  if (payload) {
    c.has_command_payload = 1;
    c.command_payload.data = const_cast<uint8_t*>(payload->data());
    c.command_payload.len = payload->size();
  }
  return pack(c);
}

// The Command inside a written tunnel message.
inline Unpacked<Proto__DtlsCmdV2__Command> writtenCommand(const std::vector<uint8_t>& message) {
  auto h = readTunnelHeader(message);
  EXPECT_TRUE(h.has_value());
  if (!h) return {};
  EXPECT_EQ(h->type, kTunnelCommandType);
  EXPECT_EQ(h->sequence, 0);
  return unpackAs<Proto__DtlsCmdV2__Command>(
      proto__dtls_cmd_v2__command__descriptor,
      std::span<const uint8_t>(message).subspan(kTunnelHeaderSize));
}

}  // namespace zavo::zavolib::commands::test
