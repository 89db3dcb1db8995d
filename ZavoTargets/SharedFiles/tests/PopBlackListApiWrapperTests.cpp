#include <SharedFiles/PopBlackListApiWrapper.hpp>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include "base/context.hpp"
#include "steering/pop_black_list_mgr.hpp"

#include <mutex>
#include <sstream>

namespace zavo {
namespace {

sockaddr_storage v4(const char* ip) {
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(443);
  inet_pton(AF_INET, ip, &sin->sin_addr);
  return ss;
}

// Lines as "file|function|level|message".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::ostringstream out;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    out << (m.source.filename ? m.source.filename : "") << '|' << (m.source.funcname ? m.source.funcname : "") << '|'
        << spdlog::level::to_string_view(m.level).data() << '|' << std::string_view(m.payload.data(), m.payload.size())
        << '\n';
  }
  void flush_() override {}
};

TEST(PopBlackListApiWrapper, ForwardsToTheLibraryAndLogsAnswers) {
  auto sink = std::make_shared<CaptureSink>();
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  PopBlackListApiWrapper wrapper;
  context ctx;
  ctx.pop_addr = v4("198.18.0.8");
  EXPECT_EQ(wrapper.msWaitOnLoginRetry(), 3000);

  wrapper.enablePopBlackListMgr(false);
  EXPECT_FALSE(wrapper.isPopBlackListMgrEnabled());
  wrapper.enablePopBlackListMgr(true);
  EXPECT_TRUE(wrapper.isPopBlackListMgrEnabled());
  wrapper.initPopBlackListMgr();
  ASSERT_NE(zavolib::PopBlackListMgr::instance(), nullptr);
  EXPECT_TRUE(zavolib::PopBlackListMgr::instance()->entries().empty());

  // A retryable error is retried a few times, then the PoP is black-listed.
  EXPECT_TRUE(wrapper.shouldRetryOnLoginAttemptFailedWithError(28, 0, &ctx));
  EXPECT_FALSE(wrapper.shouldRetryOnLoginAttemptFailedWithError(28, 3, &ctx));
  EXPECT_EQ(zavolib::PopBlackListMgr::instance()->entries().size(), 1u);
  EXPECT_FALSE(wrapper.shouldRetryOnLoginAttemptFailedWithError(28, 0, nullptr));
  wrapper.onLoginAttemptSucceeded(&ctx);
  EXPECT_TRUE(zavolib::PopBlackListMgr::instance()->entries().empty());
  wrapper.onLoginAttemptSucceeded(nullptr);
  wrapper.enablePopBlackListMgr(false);

  spdlog::set_default_logger(previous);
  const std::string log = sink->out.str();
  for (const char* line : {"PopBlackListApiWrapper|enablePopBlackListMgr|debug|enablePopBlackListMgr: set to 0\n",
                           "PopBlackListApiWrapper|enablePopBlackListMgr|debug|enablePopBlackListMgr: set to 1\n",
                           "PopBlackListApiWrapper|isPopBlackListMgrEnabled|debug|isPopBlackListMgrEnabled return: 0\n",
                           "PopBlackListApiWrapper|isPopBlackListMgrEnabled|debug|isPopBlackListMgrEnabled return: 1\n",
                           "|shouldRetryOnLoginAttemptFailedWithError|debug|shouldRetryOnLoginAttemptFailedWithError "
                           "return: 1\n",
                           "|shouldRetryOnLoginAttemptFailedWithError|debug|shouldRetryOnLoginAttemptFailedWithError "
                           "return: 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
}  // namespace zavo
