// The RSX1: stand-in's recording back-end: notes every request with the
// SHA-256 of its image and answers from the driver script.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/stream_driver.h"

namespace platform::device::terminal {

// Digests the first dwActualSize bytes across the buffer table in order, taking at most dwSize
// from each entry; an entry with a null buffer ends the table. For example, a size of 10 over two
// 8-byte entries hashes 8 bytes and then 2.
std::optional<std::string> HashRequestImage(const common::FLASH_UPDATE_REQUEST& request) {
  const common::LARGE_BUFFER_INFO* info = request.lpBufferInfo;
  if (info == nullptr || info->lpBufferTable == nullptr) {
    return std::nullopt;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  std::uint32_t remaining = info->dwActualSize;
  for (const common::LARGE_BUFFER_ENTRY* entry = info->lpBufferTable;
       remaining > 0 && entry->lpvBuffer != nullptr; ++entry) {
    std::uint32_t take = std::min(remaining, entry->dwSize);
    EVP_DigestUpdate(ctx, entry->lpvBuffer, take);
    remaining -= take;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the entries run out before the size is covered, or finishing the digest fails, the result
  // is nothing.
  bool ok = remaining == 0 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    return std::nullopt;
  }
  std::string hex;
  char buf[3];
  // Two lower-case hex digits per byte, so a SHA-256 gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

RecordingFlashBackEnd::RecordingFlashBackEnd(DriverScript script, const EventLog* events)
    : script_(std::move(script)), events_(events) {}

bool RecordingFlashBackEnd::QueryPostUpdateAction(std::uint32_t region_mask, std::int32_t* action) {
  if (script_.query_fails) {
    return false;
  }
  *action = script_.ActionFor(region_mask);
  return true;
}

std::int32_t RecordingFlashBackEnd::FlashUpdate(const common::FLASH_UPDATE_REQUEST& request) {
  FlashRequestRecord record;
  record.download_types = request.dwDownloadTypes;
  record.region_mask = request.dwRegionMask;
  record.size = request.lpBufferInfo != nullptr ? request.lpBufferInfo->dwActualSize : 0;
  auto hash = HashRequestImage(request);
  record.sha256 = hash.value_or("");
  // An unreadable image gets kDriverBadRequest without consulting the script, and it is still
  // recorded, with an empty hash.
  record.status = hash ? script_.StatusFor(request.dwRegionMask) : kDriverBadRequest;
  if (events_ != nullptr) {
    // record.position is set only when a log was given.
    record.position =
        events_->Append("rsx1", "update mask=" + Hex32(record.region_mask) +
                                    " types=" + std::to_string(record.download_types) +
                                    " size=" + std::to_string(record.size) +
                                    " sha256=" + (hash ? *hash : std::string("unreadable")) +
                                    " status=" + std::to_string(record.status));
  }
  updates_.push_back(record);
  return record.status;
}

bool RecordingFlashBackEnd::Reboot(std::uint32_t how) {
  RebootRecord record{how, 0};
  if (events_ != nullptr) {
    // Known reboot codes get a name, and any other code is written as its decimal number.
    std::string kind = how == kRebootWarm      ? "warm"
                       : how == kRebootWarmCe7 ? "warm (word 2)"
                       : how == kRebootCold    ? "cold"
                                               : std::to_string(how);
    record.position = events_->Append(
        "rsx1", "reboot " + kind + (script_.reboot_fails ? " refused" : " requested"));
  }
  // The request is recorded whether or not the script refuses it.
  reboots_.push_back(record);
  return !script_.reboot_fails;
}

}  // namespace platform::device::terminal
