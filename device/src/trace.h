// The register-access trace: one line per request, so that a user sees
// exactly what a program did to the device.
//
// A line is
//   TIME TRANSPORT REQUEST -> RESULT
// TIME: seconds since the trace began, with 6 decimals ("12.345678").
// TRANSPORT: "usb", "ethernet" or "wifi"; "panel" for the front panel's
//   writes. In a process that hosts several devices, the device's serial
//   number and the transport ("470000002 usb"). The trace's header line is
//   TraceSink's.
// REQUEST: the function and the registers it touches:
//   read-holding ACCESS...     (function 3)
//   read-input ACCESS...       (function 4)
//   write-single ACCESS        (function 6)
//   write-multiple ACCESS...   (function 16)
//   feedback FRAME | FRAME...  (function 76), each FRAME "read ACCESS..."
//                              or "write ACCESS..." in request order
//   function N                 (a function the device does not serve)
//   malformed request of N bytes   (anything that does not decode: a short
//                              or mis-framed ADU, a count of 0 or over the
//                              limit, frames that do not fill the request)
// ACCESS: the registers of the request's range in address order, each
//   NAME@ADDRESS[=VALUE]. NAME is the register's name in the map; a range
//   that covers only words K..L of a register (the second half of a float,
//   part of a string) shows them as NAME[K..L], or NAME[K] for one word;
//   addresses with no register show as their numbers alone (A, or A..B for
//   a run). A buffer register takes the whole range at its address.
// VALUE: written values always, read values when the reply carries them:
//   integers in decimal; floats in the shortest decimal that reads back as
//   the same float (2.5, 0.000123, 1e+10, nan, inf); a string quoted up to
//   its first NUL, with \" \\ and \xHH for bytes outside printable ASCII;
//   bytes, part of a register and words with no register as 0x and two
//   lowercase hex digits a byte; a buffer's values comma-separated. A
//   password register (the map's "secret") and a token ("credential": the
//   stream channel's) show "(secret)", never a value.
// RESULT: "ok"; "exception N NAME" with the standard exception (1 illegal
//   function, 2 illegal data address, 3 illegal data value, 4 server device
//   failure, 6 server device busy; another number alone), plus " in frame
//   I" (from 0) for a feedback frame; "no reply" when none was sent;
//   "unexpected reply of N bytes" for a reply that fits neither. The
//   device's precise reason is in LAST_ERR_DETAIL, which the next request
//   may read.
//
// For example (one line each):
// clang-format off
//   0.004100 ethernet write-multiple WIFI_SSID_DEFAULT@49325="MyNetwork" WIFI_PASSWORD_DEFAULT@49350=(secret) -> ok
//   1.250000 usb feedback write DAC0@1000=2.5 | read AIN0@0=2.49871 AIN1@2=0.000214 -> ok
//   1.260000 usb feedback write DAC0@1000=2.5 | read AIN0@0 AIN1[0]@2 -> exception 2 illegal data address in frame 1
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvd::proto {
class RegisterMap;
}

namespace qvd::device {

// The line (without its line end) for one request ADU and the reply ADU
// sent for it (reply_size 0: none was sent), seconds after the trace began,
// on transport "usb", "ethernet" or "wifi".
std::string TraceLine(const proto::RegisterMap& map, double seconds, const char* transport,
                      const uint8_t* request, size_t request_size, const uint8_t* reply,
                      size_t reply_size);

}  // namespace qvd::device
