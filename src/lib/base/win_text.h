// Text at the Windows API boundary: the program keeps every path and text in UTF-8, the wide
// (UTF-16) functions take and give UTF-16, and system error codes become the errno values the
// portable callers already word their errors by. Windows builds only.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace varkel::base::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD, as the system's own conversion does.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8.
std::string narrow(std::wstring_view s);
// The errno value closest to a GetLastError() code (EIO for codes without one).
int errnoFromWin32(unsigned long code);
// The system's message for a GetLastError() code, in English where the system has it, without
// the trailing line break and full stop.
std::string win32Message(unsigned long code);

}  // namespace varkel::base::win

#endif
