// What the test double of the flash library records and answers.  The test
// reaches it through the double's "FakeState" export, as the binding
// reaches the other exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/flash_update.h"

namespace client::library_binding::testing {

struct FakeCall {
  std::string export_name;
  bool kernel_mode;
  std::uint32_t download_types = 0;
  std::uint32_t region_mask = 0;
  std::uint32_t actual_size = 0;
  const common::LARGE_BUFFER_ENTRY* table = nullptr;
  std::uint32_t argument = 0;
};

struct FakeLibraryState {
  // Answers.
  std::int32_t flash_status = 0;
  std::int32_t post_update_action = 0;
  bool allocation_fails = false;
  // What happened.
  std::vector<FakeCall> calls;
  int dll_entries = 0;
  int live_tables = 0;
};

using FakeLibraryStateFn = FakeLibraryState* (*)();

}  // namespace client::library_binding::testing
