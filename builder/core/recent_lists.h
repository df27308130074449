// The recent projects and recent FTP sessions, kept between GUI runs under
// "HKEY_LOCAL_MACHINE\SOFTWARE\RLM" in the desktop registry store.  Saved
// passwords are sealed with the user's SecretBox and never stored in the
// clear: a legacy plain value is still read, and is sealed at the next write;
// a blob that does not open reads as an empty password.
#pragma once

#include <string_view>

#include "builder/core/builder_state.h"
#include "platform/desktop/registry_store.h"
#include "platform/desktop/secret_store.h"

namespace builder::core {

inline constexpr const char* kRegistryKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM";

// The program folder named by "ProgDir", with a separator; empty when the
// key or value is missing or empty.
std::string ReadProgramFolder(const platform::desktop::RegistryStore& store);

void ReadRecentProjects(BuilderState& state, const platform::desktop::RegistryStore& store);
// Writes all five values and saves the store; false when it cannot be saved.
bool WriteRecentProjects(const BuilderState& state, platform::desktop::RegistryStore& store);
// Removes every entry equal to `path` (without regard to case); with `add`
// puts it first, dropping the fifth.
void UpdateRecentProjects(BuilderState& state, std::string_view path, bool add);

void ReadRecentSessions(BuilderState& state, const platform::desktop::RegistryStore& store,
                        const platform::desktop::SecretBox& secrets);
bool WriteRecentSessions(const BuilderState& state, platform::desktop::RegistryStore& store,
                         const platform::desktop::SecretBox& secrets);
void AddRecentSession(BuilderState& state, std::string_view address, std::string_view user,
                      std::string_view password, std::string_view packageDir, bool add);

}  // namespace builder::core
