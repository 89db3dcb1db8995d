#include <gtest/gtest.h>

#include "ZavoClientCore/RegistrationErrorText.hpp"

using namespace zavo;

namespace {

TEST(RegistrationErrorText, ReadsTheResultCodeInTwoSteps) {
  struct Row {
    std::optional<std::string> field;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"8", " "},
      {"+9", " "},
      {"11", " "},
      {"2", "Incorrect credentials"},
      {"17", "Invalid registration code"},
      {"+1", "MFA error"},
      {"4294967295", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"+", std::nullopt},
      {"18", std::nullopt},
      {"-5", std::nullopt},
      {"-2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& r : rows) {
    RegisterResponse response;
    response.vpn_reg_result = r.field;
    EXPECT_EQ(registrationErrorText(response), r.expected) << (r.field ? *r.field : "(absent)");
  }
}

}  // namespace
