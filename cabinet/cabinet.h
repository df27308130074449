// Cabinet reader: open a cabinet, list its files, extract one file by name
// into a folder, close.  Results are HRESULT values, as the package
// installer expects them.
//
// Typical use (the package installer):
//
//   CabinetReader reader(system);
//   CabHandle cab;
//   if (reader.CabOpen(L"\\Temp\\app.car", &cab) != kCabOk) ...
//   wchar_t name[520];
//   std::uint32_t size = 520;
//   for (HRESULT hr = reader.CabFindFirst(cab, name, &size); hr == kCabOk;
//        size = 520, hr = reader.CabFindNext(cab, name, &size)) {
//     if (!CabNameStaysInside(name)) ...            // before any folder is made
//     reader.CabExtract(cab, name, L"\\application");
//   }
//   reader.CabClose(cab);
//
// Handles are only ever looked up, never trusted: an unknown or closed
// handle gives E_FAIL.  A reader holds the open cabinets of its process; it
// is used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cabinet/io.h"

namespace cabinet {

using HRESULT = std::int32_t;

inline constexpr HRESULT kCabOk = 0;           // S_OK
inline constexpr HRESULT kCabNoMoreFiles = 1;  // S_FALSE: after the last name
inline constexpr HRESULT kCabFail = static_cast<HRESULT>(0x80004005);         // E_FAIL
inline constexpr HRESULT kCabOutOfMemory = static_cast<HRESULT>(0x8007000E);  // E_OUTOFMEMORY
inline constexpr HRESULT kCabBufferTooSmall = static_cast<HRESULT>(0x80090321);
inline constexpr HRESULT kCabBadTargetFolder = static_cast<HRESULT>(0x8007010B);
inline constexpr HRESULT kCabDiskFull = static_cast<HRESULT>(0x80070070);
// The file's folder is compressed with MSZIP or Quantum, which this reader
// does not decode.
inline constexpr HRESULT kCabUnsupportedCompression = static_cast<HRESULT>(0x80070032);
// The file's compressed data is damaged: it does not decode, or decodes to
// another size than the cabinet says.
inline constexpr HRESULT kCabDataError = static_cast<HRESULT>(0x8007000D);

// Longest name the enumeration measures, in characters.
inline constexpr std::uint32_t kCabMaxNameChars = 520;

class CCabinet;
using CabHandle = CCabinet*;

// True when `name` (as enumerated) names a file below the target folder:
// no empty, "." or ".." part, no "/", drive or control character.  The
// installer checks this before it creates any folder for the name;
// CabExtract refuses such names itself.
bool CabNameStaysInside(std::wstring_view name);

class CabinetReader {
 public:
  explicit CabinetReader(CabinetSystem& system);
  ~CabinetReader();
  CabinetReader(const CabinetReader&) = delete;
  CabinetReader& operator=(const CabinetReader&) = delete;

  // Opening a path that is already open gives the same handle.
  HRESULT CabOpen(std::wstring_view path, CabHandle* handle);
  // `size` is in characters: in, the buffer's size; out, the size the name
  // needs (its length + 2).  A null `name` only asks for the size.
  HRESULT CabFindFirst(CabHandle handle, wchar_t* name, std::uint32_t* size);
  HRESULT CabFindNext(CabHandle handle, wchar_t* name, std::uint32_t* size);
  // Extracts the file called `name` to `folder`\`name`; the folder must exist.
  HRESULT CabExtract(CabHandle handle, const wchar_t* name, const wchar_t* folder);
  // Closing an unknown handle is harmless (S_OK).
  HRESULT CabClose(CabHandle handle);

 private:
  CCabinet* Find(CabHandle handle) const;
  HRESULT Enumerate(CabHandle handle, bool restart, wchar_t* name, std::uint32_t* size);

  CabinetSystem& system_;
  // Open cabinets by path, compared exactly.
  std::map<std::wstring, std::unique_ptr<CCabinet>> open_;
};

}  // namespace cabinet
