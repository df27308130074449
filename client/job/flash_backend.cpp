/*
 * Carries out the USL operations on the RSX flash-update stream driver. USL_AllocateBuffer loads
 * the driver when it is not yet loaded, then hands out zeroed blocks, each with a two-entry table
 * kept in allocations_ under the table's address. USL_UpdateRegion asks for the post-update
 * action, sends the update request and judges the driver's status against the profile's success
 * set. The boot calls send the profile's boot words. The methods share one recursive mutex, so one
 * of them can call another while it holds the lock.
 */
#include "client/job/flash_backend.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "client/config/trace.h"
#include "common/partition.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// Pairs with the calloc in USL_AllocateBuffer: the block is freed when its Allocation is
// destroyed.
struct FreeDeleter {
  void operator()(std::uint8_t* block) const { std::free(block); }
};

// Widens a pointer to match the %llx in the trace formats.
unsigned long long Address(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

// The table lives inside a heap Allocation, so the pointer handed out stays valid while the map
// changes; the second entry {null, 0} ends the table.
struct FlashBackEndLayer::Allocation {
  std::array<common::LARGE_BUFFER_ENTRY, 2> table{};
  std::unique_ptr<std::uint8_t, FreeDeleter> block;
};

// Out-of-range or negative codes and empty names all give "Unknown"; with three names, code 3 or
// -1 gives "Unknown".
std::string_view RegionName(std::int32_t type_code, const targets::RegionTraceNames& names) {
  if (type_code >= 0 && static_cast<std::size_t>(type_code) < names.size() &&
      !names[static_cast<std::size_t>(type_code)].empty()) {
    return names[static_cast<std::size_t>(type_code)];
  }
  return "Unknown";
}

FlashBackEndLayer::FlashBackEndLayer(terminal::StreamDevices& devices, Trace* trace,
                                     const targets::Profile& profile)
    : devices_(devices), trace_(trace), profile_(profile) {}

FlashBackEndLayer::~FlashBackEndLayer() = default;

bool FlashBackEndLayer::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::int32_t FlashBackEndLayer::last_flash_status() const {
  std::lock_guard lock(mutex_);
  return last_flash_status_;
}

common::LARGE_BUFFER_ENTRY* FlashBackEndLayer::USL_AllocateBuffer(std::int32_t /*type*/,
                                                                  std::uint32_t size) {
  std::lock_guard lock(mutex_);
  // Loading is tried only while not loaded; on failure the trace shows a table address of 0.
  if (!loaded_ && RSX_LoadUtility() == 0) {
    if (trace_ != nullptr) {
      trace_->Format("USL_AllocateBuffer: lpBufferTable = 0x%x", 0u);
    }
    return nullptr;
  }
  // The size is checked after loading, so a zero-size request still loads the driver.
  if (size == 0) {
    return nullptr;  // no memory can be reserved for nothing
  }
  // calloc leaves untouched pages unmapped, as a reserved and committed
  // region is on the device.
  auto allocation = std::make_unique<Allocation>();
  allocation->block.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
  if (!allocation->block) {
    return nullptr;
  }
  allocation->table[0] = {allocation->block.get(), size};
  allocation->table[1] = {nullptr, 0};
  common::LARGE_BUFFER_ENTRY* table = allocation->table.data();
  if (trace_ != nullptr) {
    trace_->Format("USL_AllocateBuffer: g_abuffers[0].lpvBuffer = 0x%llx",
                   Address(table[0].lpvBuffer));
    trace_->Format("USL_AllocateBuffer: g_abuffers[0].dwSize = 0x%x", table[0].dwSize);
    trace_->Format("USL_AllocateBuffer: lpBufferTable = 0x%llx", Address(table));
  }
  // The returned table pointer is the key USL_DeallocateBuffer looks up.
  allocations_.emplace(table, std::move(allocation));
  return table;
}

int FlashBackEndLayer::USL_DeallocateBuffer(std::int32_t /*type*/,
                                            common::LARGE_BUFFER_ENTRY* table) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    return 0;
  }
  auto it = allocations_.find(table);
  if (it == allocations_.end()) {
    return 0;  // not a table of ours: never free what we did not allocate
  }
  // Erasing destroys the Allocation and frees its block, so the caller's table pointer is no
  // longer valid.
  allocations_.erase(it);
  if (trace_ != nullptr) {
    trace_->Line("USL_DeallocateBuffer VirtualFree successful");
  }
  return 1;
}

int FlashBackEndLayer::USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table,
                                        std::uint32_t image_bytes, std::int32_t* action) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    if (trace_ != nullptr) {
      trace_->Line("USL_UpdateRegion: RSX not loaded!!!!!!!!!!!");
    }
    return 0;
  }
  std::uint32_t mask = common::RegionMask(type);
  // Asked before the update, so `*action` is set even when the update then fails; a failed query
  // gives 0.
  std::int32_t post_update = RSX_QueryPostUpdateAction(mask);
  if (action != nullptr) {
    *action = post_update;
  }
  common::LARGE_BUFFER_INFO info{image_bytes, table};
  // The download type comes from the profile for this region mask; `info` is a local that is used
  // only during the call to RSX_FlashUpdate below.
  common::FLASH_UPDATE_REQUEST request{profile_.download_types.value(mask), mask, 0, &info};
  std::string name(RegionName(type, profile_.region_trace_names));
  if (trace_ != nullptr) {
    trace_->Format("USL_UpdateRegion: Updating region %s", name.c_str());
  }
  std::int32_t status = RSX_FlashUpdate(&request);
  // Recorded for every attempt, including failed ones.
  last_flash_status_ = status;
  if (trace_ != nullptr) {
    trace_->Format("USL_UpdateRegion: Complete with error code %#08x",
                   static_cast<unsigned>(status));
  }
  // Success is whatever the profile's success set holds, not only a zero status.
  if (!profile_.success->Contains(status)) {
    if (trace_ != nullptr) {
      trace_->Format("USL_UpdateRegion: Updating region %s failed!!!!!!!", name.c_str());
    }
    return 0;
  }
  if (trace_ != nullptr) {
    trace_->Format("USL_UpdateRegion: Updating region %s was successful", name.c_str());
  }
  // A warning status still counts as written, but it can change the post-update action.
  if (profile_.success->IsWarning(status)) {
    if (trace_ != nullptr) {
      trace_->Line("However, there were warnings");
    }
    if (action != nullptr) {
      *action = common::PromoteActionForWarnings(*action);
    }
  }
  return 1;
}

int FlashBackEndLayer::USL_WarmBoot() {
  std::lock_guard lock(mutex_);
  if (trace_ != nullptr) {
    trace_->Line("Perform USL warm boot ... ");
  }
  // The trace line is written even when nothing is sent.
  return loaded_ ? RSX_WarmBoot() : 0;
}

int FlashBackEndLayer::USL_ColdBoot() {
  std::lock_guard lock(mutex_);
  if (trace_ != nullptr) {
    trace_->Line("Perform USL cold boot ... ");
  }
  return loaded_ ? RSX_ColdBoot() : 0;
}

// Each call activates and opens the driver again; loaded_ becomes true only when both steps
// succeed.
int FlashBackEndLayer::RSX_LoadUtility() {
  std::lock_guard lock(mutex_);
  activation_ = devices_.ActivateDeviceEx(L"\\Drivers\\RomScribe");
  if (activation_ == 0) {
    if (trace_ != nullptr) {
      trace_->Format("RSX_LoadUtility ActivateDeviceEx unsuccessful Error = 0x%x",
                     devices_.LastError());
    }
    return 0;
  }
  device_ = devices_.CreateFile(L"RSX1:");
  if (device_ == terminal::kInvalidDeviceHandle) {
    if (trace_ != nullptr) {
      trace_->Format("RSX_LoadUtility CreateFile unsuccessful Error = 0x%x", devices_.LastError());
    }
    return 0;
  }
  loaded_ = true;
  if (trace_ != nullptr) {
    trace_->Line("RSX_LoadUtility successful");
  }
  return 1;
}

std::int32_t FlashBackEndLayer::RSX_QueryPostUpdateAction(std::uint32_t region_mask) {
  std::lock_guard lock(mutex_);
  // Checks the open handle, not loaded_, since the IOCTL needs the handle.
  if (device_ == terminal::kInvalidDeviceHandle) {
    return 0;
  }
  std::int32_t action = 0;
  std::uint32_t returned = 0;
  if (!devices_.DeviceIoControl(device_, terminal::IOCTL_QUERY_POST_UPDATE_ACTION, &region_mask,
                                sizeof region_mask, &action, sizeof action, &returned)) {
    if (trace_ != nullptr) {
      trace_->Line("RSX_QueryPostUpdateAction IOCTL call failed!!!!!!!");
    }
    // A failed IOCTL reads as action 0, the same as no driver.
    return 0;
  }
  return action;
}

std::int32_t FlashBackEndLayer::RSX_FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  std::lock_guard lock(mutex_);
  if (device_ == terminal::kInvalidDeviceHandle) {
    return common::kFlashBackendNotOpen;
  }
  // Preset, so a failed call that wrote no status still reads as "not open".
  std::int32_t status = common::kFlashBackendNotOpen;
  std::uint32_t returned = 0;
  // A failed call is only traced; the status returned is what the driver wrote, or the preset
  // value.
  if (!devices_.DeviceIoControl(device_, terminal::IOCTL_FLASH_UPDATE, request, sizeof *request,
                                &status, sizeof status, &returned)) {
    if (trace_ != nullptr) {
      trace_->Line("RSX_FlashUpdate IOCTL_FLASH_UPDATE call failed!!!!!!!");
    }
  }
  return status;
}

// Shared by warm and cold boot: `how` is the boot word, nothing is read back, and `name` is used
// only in the trace.
int FlashBackEndLayer::Reboot(std::uint32_t how, const char* name) {
  std::lock_guard lock(mutex_);
  if (trace_ != nullptr) {
    trace_->Format("%s +", name);
  }
  if (device_ == terminal::kInvalidDeviceHandle) {
    if (trace_ != nullptr) {
      trace_->Format("%s failed - RSX not loaded", name);
    }
    return 0;
  }
  if (!devices_.DeviceIoControl(device_, terminal::IOCTL_FLASH_REBOOT, &how, sizeof how, nullptr, 0,
                                nullptr)) {
    if (trace_ != nullptr) {
      trace_->Format("%s failed", name);
    }
    return 0;
  }
  return 1;
}

// The warm and cold words come from the profile's boot settings.
int FlashBackEndLayer::RSX_WarmBoot() { return Reboot(profile_.boot->warm_word, "RSX_WarmBoot"); }

int FlashBackEndLayer::RSX_ColdBoot() { return Reboot(profile_.boot->cold_word, "RSX_ColdBoot"); }

}  // namespace client::core
