/*
 * Loads the flash library with dlopen, resolves its exports into function pointers and forwards
 * the driver's calls to them. Load calls DllEntry once, after every export is found and before any
 * other export is used. Tables handed out by AllocateLibraryBuffer are kept in library_tables_
 * with their capacity. FlashUpdate passes such a table straight through and otherwise copies the
 * caller's chunks into a new library table, which it frees after the call. The destructor frees
 * tables still outstanding before closing the library.
 */
#include "platform/device/romscribe_backend/romscribe_backend.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/terminal.h"

namespace platform::device::romscribe_backend {
namespace {

// Stores the looked-up symbol as the export's function pointer type. When the symbol is missing,
// the error names it. Because Load chains these with ||, the first missing export stops the chain.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* out, std::string* error) {
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (*out == nullptr && error != nullptr) *error = std::string("export missing: ") + name;
  return *out != nullptr;
}

}  // namespace

std::unique_ptr<RomScribeBackEnd> RomScribeBackEnd::Load(const std::filesystem::path& file,
                                                         std::string* error) {
  // A path with a "/" makes dlopen take exactly this file, never one found
  // on a search path.
  const std::filesystem::path absolute = std::filesystem::absolute(file);
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
  // keeps the library's symbols from serving later loads.
  void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = dlerror();
    // A new terminal's placeholder: say what belongs there instead.
    const std::string placeholder = terminal::Terminal::kLibraryPlaceholder;
    std::ifstream in(absolute, std::ios::binary);
    std::string start(placeholder.size(), '\0');
    // A file shorter than the placeholder fails the read, so the dlerror text stays.
    if (error != nullptr && in.read(start.data(), static_cast<std::streamsize>(start.size())) &&
        start == placeholder) {
      *error =
          absolute.string() +
          " is the placeholder a new terminal gets, not a flash library: copy the build's "
          "flashlib/b/dll/RomScribe.dll (in build/default, or the build folder you use) there, "
          "or make the terminal with \"romlift-terminal create\", which stages it";
    }
    return nullptr;
  }
  // Plain new because the constructor is private.
  std::unique_ptr<RomScribeBackEnd> back_end(new RomScribeBackEnd);
  // The handle is set before resolving so that an early return still lets the destructor close the
  // library. No tables exist yet, so free_ is not reached.
  back_end->handle_ = handle;
  if (!Resolve(handle, "FlashUpdate", &back_end->flash_update_, error) ||
      !Resolve(handle, "AllocateLargeBuffer", &back_end->allocate_, error) ||
      !Resolve(handle, "FreeLargeBuffer", &back_end->free_, error) ||
      !Resolve(handle, "QueryPostUpdateAction", &back_end->query_, error) ||
      !Resolve(handle, "FlashWarmBoot", &back_end->warm_boot_, error) ||
      !Resolve(handle, "FlashColdBoot", &back_end->cold_boot_, error) ||
      !Resolve(handle, "DllEntry", &back_end->dll_entry_, error))
    return nullptr;
  back_end->dll_entry_();
  return back_end;
}

RomScribeBackEnd::~RomScribeBackEnd() {
  // Tables are returned before dlclose, since free_ is code inside the library.
  for (const auto& [table, capacity] : library_tables_)
    free_(const_cast<common::LARGE_BUFFER_ENTRY*>(table));
  if (handle_ != nullptr) dlclose(handle_);
}

bool RomScribeBackEnd::QueryPostUpdateAction(std::uint32_t region_mask, std::int32_t* action) {
  *action = query_(region_mask);
  return true;
}

common::LARGE_BUFFER_ENTRY* RomScribeBackEnd::AllocateLibraryBuffer(std::uint32_t size) {
  common::LARGE_BUFFER_ENTRY* table = allocate_(size);
  if (table == nullptr) return nullptr;
  std::uint64_t capacity = 0;
  // A table ends at the first entry with a null buffer. For example, chunks of 4096 and 4096 give
  // 8192, which is too little for 10000, so the table is freed and nullptr is returned.
  for (const common::LARGE_BUFFER_ENTRY* entry = table; entry->lpvBuffer != nullptr; ++entry)
    capacity += entry->dwSize;
  if (capacity < size) {
    free_(table);
    return nullptr;
  }
  library_tables_[table] = capacity;
  return table;
}

bool RomScribeBackEnd::FreeLibraryBuffer(common::LARGE_BUFFER_ENTRY* table) {
  // An unknown pointer erases nothing and is never passed to free_.
  if (library_tables_.erase(table) == 0) return false;
  free_(table);
  return true;
}

std::int32_t RomScribeBackEnd::FlashUpdate(const common::FLASH_UPDATE_REQUEST& request) {
  const common::LARGE_BUFFER_INFO* info = request.lpBufferInfo;
  if (info == nullptr) return kBackEndNoBuffer;
  // The fast path applies only to a table this object handed out, whose recorded capacity covers
  // the image.
  if (const auto own = library_tables_.find(info->lpBufferTable);
      own != library_tables_.end() && info->dwActualSize <= own->second) {
    // The image is in the library's own chunks already.
    common::LARGE_BUFFER_INFO library_info{info->dwActualSize, info->lpBufferTable};
    common::FLASH_UPDATE_REQUEST library_request{request.dwDownloadTypes, request.dwRegionMask, 0,
                                                 &library_info};
    return flash_update_(&library_request);
  }
  common::LARGE_BUFFER_ENTRY* table = allocate_(info->dwActualSize);
  if (table == nullptr) return kBackEndNoBuffer;
  // Copy the client's chunks into the library's, never more than either
  // side holds.
  std::uint32_t copied = 0;
  const common::LARGE_BUFFER_ENTRY* from = info->lpBufferTable;
  std::uint32_t from_offset = 0;
  common::LARGE_BUFFER_ENTRY* to = table;
  std::uint32_t to_offset = 0;
  // Stops at whichever ends first: the image, the client table or the library table. With 5000
  // bytes, client chunks of 3000 and 3000 and library chunks of 4096 and 4096, the copies are
  // 3000, then 1096, then 904.
  while (copied < info->dwActualSize && from != nullptr && from->lpvBuffer != nullptr &&
         to->lpvBuffer != nullptr) {
    const std::uint32_t n =
        std::min({info->dwActualSize - copied, from->dwSize - from_offset, to->dwSize - to_offset});
    std::memcpy(static_cast<std::uint8_t*>(to->lpvBuffer) + to_offset,
                static_cast<const std::uint8_t*>(from->lpvBuffer) + from_offset, n);
    copied += n;
    from_offset += n;
    to_offset += n;
    if (from_offset == from->dwSize) ++from, from_offset = 0;
    if (to_offset == to->dwSize) ++to, to_offset = 0;
  }
  // copied, not dwActualSize, goes to the library, so a short client table yields a shorter image.
  common::LARGE_BUFFER_INFO library_info{copied, table};
  common::FLASH_UPDATE_REQUEST library_request{request.dwDownloadTypes, request.dwRegionMask, 0,
                                               &library_info};
  const std::int32_t status = flash_update_(&library_request);
  free_(table);
  return status;
}

bool RomScribeBackEnd::Reboot(std::uint32_t how) {
  if (terminal::IsWarmRebootWord(how))
    warm_boot_();
  else
    cold_boot_();
  // Reached only when the boot export returned, so the reboot did not take place.
  return false;
}

}  // namespace platform::device::romscribe_backend
