// What a flash status means, in the words a person at the terminal needs:
// the cause of that status, and what to do where there is something to do.
// romscribe-flash and the clients' event log use the same words.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// `ram_region`: the request was for the power micro or the battery, whose
// small positive statuses are the programming's own.
inline std::string_view FlashStatusReason(std::int32_t status, bool ram_region = false) {
  switch (status) {
    case 0:
      return "written";
    case -1:
      return "a flash erase or write failed";
    case -5:
      return "gzip header with a file name, or not deflate: make it with gzip -n";
    case -9:
      return "the image ends before its declared end (cut short)";
    case -10:
      return "a write of record text to the flash failed";
    case -11:
      return "a checksum does not match (a record text line, or the gzip trailer)";
    case -14:
      return "no room in the flash library's memory for a work buffer";
    case -16:
      return "the verify block inside the gzip image does not hold on this terminal";
    case -17:
      return "not a CE image where one is needed (a gzip image must hold a CE image)";
    case -19:
      return "the record text image is larger than its partition";
    case -20:
      return "no memory for the 128 KB download buffer";
    case -21:
      return "a CE record could not be read or written whole (records that overlap with different "
             "bytes, a "
             "record outside the range its header declares, or an image without records)";
    case -23:
      return "record text without its header record";
    case -24:
      return "record text with a record type the library does not know";
    case -25:
      return "a malformed record text line";
    case -30:
      return "record text whose records do not follow one another";
    case -34:  // the stream driver's "not open" too
      return "the flash library could not start or does not take this kind of image, or the flash "
             "driver is "
             "not open";
    case -35:
      return "not a CE image or record text: convert it with raw2rec";
    case -36:
      return "the image's verify block does not hold on this terminal";
    case -101:
      return "the flash library could not give back its resources";
    case -102:
      return "the reboot the flash library asked for came back";
    case 12:
      return "no memory for the record text write buffer";
    case 13:
      return "the flash did not read back what was written";
    case 14:
      return "the image does not fit the memory the board gives the flash library";
    case 19:
    case 29:
      return "the image lies outside the flash";
    case 87:
      return "the image is not one the flash library takes";
    default:
      break;
  }
  if (ram_region && status > 0 && status <= 14)
    return "programming the power micro or the battery failed";
  if (status >= 1 && status <= 8) return "the CE image header is cut short";
  return "the flash library did not take the image";
}

}  // namespace common
