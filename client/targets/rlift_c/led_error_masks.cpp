#include "client/targets/rlift_c/led_error_masks.h"

#include "client/indicators/status_leds.h"

namespace client::targets::rlift_c {

int LedMaskForResult(int result) {
  switch (result) {
    // What ftp_connect returns: no control connection, no address, a log-in
    // or TYPE refused, no TLS session.
    case -811:
    case -812:
    case -806:
    case -807:
    case -808:
    case -810:
    case -1011:
      return indicators::kLedMaskConnection;
    case -914:  // the flash buffer, or the room for it
      return indicators::kLedMaskSpace;
    case -920:  // the -P package is not installed
    case -908:  // a package file is not on the server
    case -907:  // a fetched file has another size
    case -915:  // a partition or archive was not applied
      return indicators::kLedMaskAny;
    default:
      return 0;
  }
}

}  // namespace client::targets::rlift_c
