// The flash back-end layer: the five USL operations the update job uses,
// here over the flash-update stream driver "RSX1:" (the RSX operations).
//
// The driver is activated and opened by the first buffer allocation and
// stays open for the life of the process.  Buffers belong to the caller:
// each allocation returns a buffer table of its own ({block, size}, then
// {null, 0}), freed with USL_DeallocateBuffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/config/profile.h"
#include "client/config/strategies.h"
#include "common/flash_update.h"
#include "platform/device/terminal/stream_driver.h"

namespace client::core {

class Trace;

// The region name the trace shows for a partition type code.
std::string_view RegionName(std::int32_t type_code, const targets::RegionTraceNames& names);

// The build's boot words, success set, download types and trace names come
// from its profile.
class FlashBackEndLayer final : public targets::FlashBackEnd {
 public:
  FlashBackEndLayer(platform::device::terminal::StreamDevices& devices, Trace* trace,
                    const targets::Profile& profile);
  ~FlashBackEndLayer();
  FlashBackEndLayer(const FlashBackEndLayer&) = delete;
  FlashBackEndLayer& operator=(const FlashBackEndLayer&) = delete;

  common::LARGE_BUFFER_ENTRY* USL_AllocateBuffer(std::int32_t type, std::uint32_t size) override;
  int USL_DeallocateBuffer(std::int32_t type, common::LARGE_BUFFER_ENTRY* table) override;
  // 1 when the region was written; the post-update action is written
  // (before the update) only when the back-end is loaded.
  int USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table,
                       std::uint32_t image_bytes, std::int32_t* action) override;
  int USL_WarmBoot() override;
  int USL_ColdBoot() override;
  std::int32_t LastFlashStatus() const override { return last_flash_status(); }

  int RSX_LoadUtility();
  std::int32_t RSX_QueryPostUpdateAction(std::uint32_t region_mask);
  std::int32_t RSX_FlashUpdate(common::FLASH_UPDATE_REQUEST* request);
  int RSX_WarmBoot();
  int RSX_ColdBoot();

  bool loaded() const;
  // The back-end's result of the last RSX_FlashUpdate (kFlashSuccess before any).
  std::int32_t last_flash_status() const;

 private:
  struct Allocation;
  int Reboot(std::uint32_t how, const char* name);

  platform::device::terminal::StreamDevices& devices_;
  Trace* trace_;
  const targets::Profile& profile_;
  mutable std::recursive_mutex mutex_;
  bool loaded_ = false;
  std::int32_t last_flash_status_ = common::kFlashSuccess;
  platform::device::terminal::DeviceHandle activation_ = 0;
  platform::device::terminal::DeviceHandle device_ =
      platform::device::terminal::kInvalidDeviceHandle;
  std::map<common::LARGE_BUFFER_ENTRY*, std::unique_ptr<Allocation>> allocations_;
};

}  // namespace client::core
