/*
 * Keeps the builder's recent projects and recent sessions in BuilderState and copies them to and
 * from a registry store under kRegistryKey, one indexed value per slot. Each read clears its list,
 * then packs the non-empty stored slots to the front, cutting each text to its limit. Each write
 * stores every slot, empty ones included, then saves the store once. The update functions change
 * only the list in memory, most recent first, through UpdateMostRecentFirst, so a write is needed
 * to keep the change. Session passwords go through the SecretBox: sealed bytes are written, and
 * either legacy plain text or sealed bytes are read.
 */
#include "builder/core/recent_lists.h"

#include <algorithm>
#include <string>

#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

using platform::desktop::EqualsNoCase;
using platform::desktop::RegistryValue;

// Builds a value name from a prefix and a slot index, e.g. "RECENT_RLP_" and 3 give
// "RECENT_RLP_3".
std::string Indexed(const char* prefix, std::size_t index) {
  return prefix + std::to_string(index);
}

// Keeps at most `limit` characters, e.g. "abcdef" with limit 4 gives "abcd"; shorter text comes
// back unchanged.
std::string Cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Removes entries for which `matches` holds, moving later ones up; with
// `add` shifts the rest down and puts `item` first.
template <typename T, std::size_t N, typename Match>
void UpdateMostRecentFirst(std::array<T, N>& list, Match matches, const T& item, bool add) {
  auto end = std::remove_if(list.begin(), list.end(), matches);
  // The slots left free at the end are reset to a default T, so they read as empty entries.
  std::fill(end, list.end(), T{});
  if (add) {
    // Every slot moves down by one and the last one is overwritten, so a full list loses its
    // oldest entry. With N = 3, {a,b,c} and a new d that matches b: remove gives {a,c,_}, the
    // shift gives {a,a,c}, and the new front gives {d,a,c}.
    std::move_backward(list.begin(), list.end() - 1, list.end());
    list.front() = item;
  }
}

}  // namespace

std::string ReadProgramFolder(const platform::desktop::RegistryStore& store) {
  // A missing "ProgDir" value reads as an empty string, which is cut to kPathMax before the
  // separator is handled.
  auto folder = Cut(store.GetString(kRegistryKey, "ProgDir").value_or(""), kPathMax);
  platform::desktop::AppendSeparator(folder, '/');
  return folder;
}

void ReadRecentProjects(BuilderState& state, const platform::desktop::RegistryStore& store) {
  // The list is cleared first, so a missing key leaves every slot empty rather than stale.
  state.recentProjects = {};
  if (!store.KeyExists(kRegistryKey)) return;
  std::size_t next = 0;
  for (std::size_t i = 0; i < kRecentProjectCount; ++i) {
    auto value = store.GetString(kRegistryKey, Indexed("RECENT_RLP_", i));
    // Gaps are closed up: if only stored slots 0 and 3 hold paths, they land in list slots 0 and
    // 1.
    if (value && !value->empty()) state.recentProjects[next++] = Cut(*value, kPathMax);
  }
}

bool WriteRecentProjects(const BuilderState& state, platform::desktop::RegistryStore& store) {
  for (std::size_t i = 0; i < kRecentProjectCount; ++i) {
    // Empty slots are written as empty strings, so a shorter list overwrites the entries that are
    // no longer in it.
    store.SetString(kRegistryKey, Indexed("RECENT_RLP_", i), state.recentProjects[i]);
  }
  return store.Save();
}

void UpdateRecentProjects(BuilderState& state, std::string_view path, bool add) {
  // Empty entries never match. With `add` false the path is only removed.
  UpdateMostRecentFirst(
      state.recentProjects,
      [&](const std::string& entry) { return !entry.empty() && EqualsNoCase(entry, path); },
      Cut(std::string(path), kPathMax), add);
}

void ReadRecentSessions(BuilderState& state, const platform::desktop::RegistryStore& store,
                        const platform::desktop::SecretBox& secrets) {
  state.recentSessions = {};
  if (!store.KeyExists(kRegistryKey)) return;
  std::size_t next = 0;
  for (std::size_t i = 0; i < kRecentSessionCount; ++i) {
    auto address = store.GetString(kRegistryKey, Indexed("RECENT_SESSION_ADDR_", i));
    // A slot with no address is skipped entirely, so its user, folder and password are never read,
    // and the later sessions move up.
    if (!address || address->empty()) continue;
    RecentSession session;
    session.serverAddress = Cut(*address, kServerTextMax);
    session.user =
        Cut(store.GetString(kRegistryKey, Indexed("RECENT_SESSION_USER_", i)).value_or(""),
            kServerTextMax);
    session.packageDir = Cut(
        store.GetString(kRegistryKey, Indexed("RECENT_SESSION_DIR_", i)).value_or(""), kPathMax);
    if (auto password = store.Get(kRegistryKey, Indexed("RECENT_SESSION_PASSWORD_", i))) {
      if (password->kind == RegistryValue::Kind::kString) {
        session.password = password->text;  // written by an older version
      } else if (password->kind == RegistryValue::Kind::kBinary && !password->bytes.empty()) {
        session.password = secrets.Unprotect(password->bytes).value_or("");
      }
      // The cut is applied after decoding, so it applies to the text and not to the sealed bytes.
      session.password = Cut(session.password, kServerTextMax);
    }
    state.recentSessions[next++] = std::move(session);
  }
}

bool WriteRecentSessions(const BuilderState& state, platform::desktop::RegistryStore& store,
                         const platform::desktop::SecretBox& secrets) {
  for (std::size_t i = 0; i < kRecentSessionCount; ++i) {
    const auto& session = state.recentSessions[i];
    store.SetString(kRegistryKey, Indexed("RECENT_SESSION_ADDR_", i), session.serverAddress);
    store.SetString(kRegistryKey, Indexed("RECENT_SESSION_USER_", i), session.user);
    // An empty value says "not saved"; a password that cannot be sealed is
    // dropped rather than written in the clear.
    std::vector<std::uint8_t> sealed;
    if (!session.password.empty()) sealed = secrets.Protect(session.password).value_or(sealed);
    store.SetBinary(kRegistryKey, Indexed("RECENT_SESSION_PASSWORD_", i), std::move(sealed));
    store.SetString(kRegistryKey, Indexed("RECENT_SESSION_DIR_", i), session.packageDir);
  }
  return store.Save();
}

void AddRecentSession(BuilderState& state, std::string_view address, std::string_view user,
                      std::string_view password, std::string_view packageDir, bool add) {
  RecentSession session{
      Cut(std::string(address), kServerTextMax), Cut(std::string(user), kServerTextMax),
      Cut(std::string(password), kServerTextMax), Cut(std::string(packageDir), kPathMax)};
  UpdateMostRecentFirst(
      state.recentSessions,
      [&](const RecentSession& entry) {
        return !entry.serverAddress.empty() && EqualsNoCase(entry.serverAddress, address);
      },
      session, add);
}

}  // namespace builder::core
