// Win32 libraries, critical sections, COM start-up and text conversion for the user-side
// programs, over the platform's dynamic loader.
#pragma once

#include <cstdint>

#include "sim/win32/win32.h"

using HMODULE = void*;
using FARPROC = intptr_t (*)();
using HRESULT = int32_t;
using UINT = uint32_t;
using WCHAR = char16_t;

// A library name without a directory is looked for as Windows does for a desktop program: the
// program's own directory, then the current directory, then each directory of PATH. A name with
// a directory is taken relative to the current directory. Libraries are loaded so that their own
// calls resolve inside themselves, never in the program or in another library.
HMODULE LoadLibraryA(const char* file_name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

struct CRITICAL_SECTION {
    void* lock;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

#define COINIT_MULTITHREADED 0x0u
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
HRESULT CoInitializeEx(void* reserved, DWORD co_init);
void CoUninitialize();

#define CP_UTF8 65001u
// UTF-16 to UTF-8; a length of -1 includes the terminating NUL. 0 on failure (a buffer too small
// or an unpaired surrogate).
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int wide_length, char* multi_byte,
                        int multi_byte_size, const char* default_char, BOOL* used_default_char);

namespace sim::win32 {

// COM start-up of the calling thread: how many CoInitializeEx calls are not yet undone, and the
// result the next CoInitializeEx gives instead of S_OK (0: none).
int com_initialized_count();
void fail_next_co_initialize(HRESULT result);

}  // namespace sim::win32
