// Windows as a device co-installer sees it on this machine: the device-installation calls
// (SetupAPI) with their installation requests, INF files, the registry, the environment, the
// Windows and system directories, temporary files, file copies, the runtime's command processor
// call, and loading the installer library (msi.dll) with its entry points. Wide strings are
// UTF-16 (WCHAR is char16_t). Paths are Windows paths ("C:\Windows\INF\oem3.inf"): the drive
// stands for a host directory (sim/setup/control.h).
//
// The thread's last error (GetLastError) is the one the control-device stand-in (sim/win32) keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sim/native/msvc_format.h"

using WCHAR = char16_t;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using HANDLE = void*;
using DWORD = uint32_t;
using PDWORD = DWORD*;
using UINT = unsigned int;
using BOOL = int;
using LONG = int32_t;
using ULONG_PTR = uintptr_t;
using HKEY = struct sim_registry_key*;
using PHKEY = HKEY*;
using HMODULE = struct sim_module*;
using FARPROC = void (*)();
using REGSAM = DWORD;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define MAX_PATH 260

#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define ERROR_INSTALL_FAILURE 1603u
#define ERROR_UNKNOWN_PRODUCT 1605u
#define ERROR_UNKNOWN_PROPERTY 1608u
#define ERROR_INSTALL_PACKAGE_OPEN_FAILED 1619u
#define ERROR_SUCCESS_REBOOT_INITIATED 1641u
#define ERROR_SUCCESS_REBOOT_REQUIRED 3010u

DWORD GetLastError();
void SetLastError(DWORD error);

// ---------------------------------------------------------------------------------------------
// Device installation

using DI_FUNCTION = UINT;
#define DIF_INSTALLDEVICE 0x00000002u
#define DIF_FINISHINSTALL_ACTION 0x0000001Eu

using HDEVINFO = struct sim_device_info_set*;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    uint8_t ClassGuid[16];
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;
    DWORD InstallResult;
    void* PrivateData;
};
using PCOINSTALLER_CONTEXT_DATA = COINSTALLER_CONTEXT_DATA*;

struct SP_DRVINFO_DATA_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[256];
    WCHAR MfgName[256];
    WCHAR ProviderName[256];
    uint64_t DriverDate;
    uint64_t DriverVersion;
};
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;

struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    uint64_t InfDate;
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    WCHAR SectionName[256];
    WCHAR InfFileName[MAX_PATH];
    WCHAR DrvDescription[256];
    WCHAR HardwareID[1];
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;

BOOL SetupDiGetSelectedDriverW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driver);
// Fills the record's fixed part; the hardware ids that follow it need more than one record, so
// a one-record buffer gets FALSE with ERROR_INSUFFICIENT_BUFFER (the fixed part filled).
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driver,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required);

// INF files: sections of "key = field, field, ..." lines (';' starts a comment, quotes keep text).
using HINF = struct sim_inf*;
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INF_STYLE_WIN4 0x00000002u

struct INFCONTEXT {
    HINF Inf;
    HINF CurrentInf;
    UINT Section;
    UINT Line;
};
using PINFCONTEXT = INFCONTEXT*;

// INVALID_HANDLE_VALUE (as an HINF) when the file does not open or parse.
HINF SetupOpenInfFileW(PCWSTR file_name, PCWSTR inf_class, DWORD inf_style, UINT* error_line);
BOOL SetupFindFirstLineW(HINF inf, PCWSTR section, PCWSTR key, PINFCONTEXT context);
BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD field_index, PWSTR buffer, DWORD buffer_size,
                          PDWORD required_size);
void SetupCloseInfFile(HINF inf);

// ---------------------------------------------------------------------------------------------
// Directories, environment, files

UINT GetWindowsDirectoryW(PWSTR buffer, UINT size);
UINT GetSystemDirectoryW(PWSTR buffer, UINT size);
DWORD GetEnvironmentVariableW(PCWSTR name, PWSTR buffer, DWORD size);
DWORD GetFullPathNameW(PCWSTR file_name, DWORD size, PWSTR buffer, PWSTR* file_part);
DWORD GetTempPathW(DWORD size, PWSTR buffer);
// Creates the file "<path>\<prefix, 3 characters><hex>.tmp" (unique = 0) and names it.
UINT GetTempFileNameW(PCWSTR path, PCWSTR prefix, UINT unique, PWSTR temp_file_name);
BOOL CopyFileW(PCWSTR existing, PCWSTR new_file, BOOL fail_if_exists);
BOOL DeleteFileW(PCWSTR file_name);

// The runtime's open for a wide path ("rb" and the like); fclose closes it.
FILE* _wfopen(PCWSTR file_name, PCWSTR mode);
// The command processor call: "%COMSPEC% /c <command>"; its exit status.
int _wsystem(PCWSTR command);

// ---------------------------------------------------------------------------------------------
// Registry

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_ALL_ACCESS 0x000F003Fu
#define REG_SZ 1u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

LONG RegOpenKeyExW(HKEY key, PCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LONG RegQueryValueExW(HKEY key, PCWSTR value_name, DWORD* reserved, DWORD* type, uint8_t* data, DWORD* size);
LONG RegSetValueExW(HKEY key, PCWSTR value_name, DWORD reserved, DWORD type, const uint8_t* data, DWORD size);
LONG RegCloseKey(HKEY key);

// ---------------------------------------------------------------------------------------------
// Libraries

HMODULE LoadLibraryW(PCWSTR file_name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// ---------------------------------------------------------------------------------------------
// The installer library's entry points (bound at run time from msi.dll)

using MSIHANDLE = unsigned long;
using INSTALLUILEVEL = int;
#define INSTALLUILEVEL_NONE 2

using MsiEnumRelatedProductsW_t = UINT (*)(PCWSTR upgrade_code, DWORD reserved, DWORD index, PWSTR product_buffer);
using MsiOpenProductW_t = UINT (*)(PCWSTR product, MSIHANDLE* handle);
using MsiSetPropertyW_t = UINT (*)(MSIHANDLE handle, PCWSTR name, PCWSTR value);
using MsiDoActionW_t = UINT (*)(MSIHANDLE handle, PCWSTR action);
using MsiCloseHandle_t = UINT (*)(MSIHANDLE handle);
using MsiOpenPackageW_t = UINT (*)(PCWSTR package_path, MSIHANDLE* handle);
using MsiSetInternalUI_t = INSTALLUILEVEL (*)(INSTALLUILEVEL level, void** window);
using MsiGetProductPropertyW_t = UINT (*)(MSIHANDLE handle, PCWSTR property, PWSTR value, DWORD* size);
using MsiGetProductInfoW_t = UINT (*)(PCWSTR product, PCWSTR attribute, PWSTR value, DWORD* size);
