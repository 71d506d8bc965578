// The Data Protection API for the current user: the system keys the blob to the user's logon
// credentials, so no key is kept by this program.
#include <windows.h>
#include <dpapi.h>

#include "lib/base/win_text.h"
#include "platform/data_protection.h"

namespace varkel::platform {

namespace {

Result<std::vector<uint8_t>> take(DATA_BLOB& out) {
  std::vector<uint8_t> v(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return v;
}

}  // namespace

Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error("protect: " + base::win::win32Message(::GetLastError()));
  }
  return take(out);
}

Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> blob) {
  if (blob.empty()) return Error("unprotect: empty blob");
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error("unprotect: " + base::win::win32Message(::GetLastError()));
  }
  return take(out);
}

}  // namespace varkel::platform
