#include "TunnelExtension/CrashReportAdapters.hpp"

#include <zavo/crash/crash_reporter.hpp>

namespace zavo::crashreport {

void setCustomValue(const std::string& value, const std::string& key) { crash::CrashReporter::setCustomValue(value, key); }

void setUserID(const std::string& userId) { crash::CrashReporter::setUserID(userId); }

}  // namespace zavo::crashreport
