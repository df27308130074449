// The terminal's agent settings as a test's package server needs them:
// 127.0.0.1 at `port`, the package folder "/pkgs", user "term" with
// password "pw", passive mode, and the package PKG's response file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets::testing {

inline void PointAgentAtPackage(platform::device::terminal::Terminal& device,
                                const std::string& port, const std::string& response) {
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  auto& registry = device.registry();
  ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
  ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
  ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPORT", platform::device::terminal::FromUtf8(port)));
  ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
  ASSERT_TRUE(device.files().WriteFile(L"\\windows\\PKG.txt", response));
}

}  // namespace client::targets::testing
