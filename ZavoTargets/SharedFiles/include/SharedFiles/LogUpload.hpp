#pragma once
// Names of the log-upload messages between the tunnel extension and the
// client application, and the channel they travel on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// The channel over which the tunnel extension's log-upload messages reach
// the client application.
class LogUploadMessageSender {
 public:
  virtual ~LogUploadMessageSender() = default;
  virtual void sendLogUploadMessage(const std::string& messageId, const std::string& payload) = 0;
};

class LogUpload {
 public:
  enum class Constants {
    messageIdentifier,
    logUploadURLPrefix,
    messageIdUploadLogs,
    messageIdUploadCrashLogs,
    messageIdStatus,
  };
  static std::string_view rawValue(Constants c);
  static std::optional<Constants> constants(std::string_view text);

  // Not owned: reads as none once the sender is gone.
  std::shared_ptr<LogUploadMessageSender> messageSender() const { return messageSender_.lock(); }
  void setMessageSender(const std::shared_ptr<LogUploadMessageSender>& sender) { messageSender_ = sender; }

 private:
  std::weak_ptr<LogUploadMessageSender> messageSender_;
};

}  // namespace zavo
