// The calling thread's last error, one for every Win32 and setup stand-in a program links.

#include <cstdint>

using DWORD = uint32_t;

namespace {
thread_local DWORD last_error = 0;
}  // namespace

DWORD GetLastError() {
    return last_error;
}

void SetLastError(DWORD error) {
    last_error = error;
}
