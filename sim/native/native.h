// The Native API as a boot-time (native-subsystem) program sees it on this machine: files on the
// control devices ("\DosDevices\dov0") and their device-control requests, keyboard class
// devices, the boot screen, the registry, events and waits, user threads, a private heap,
// privileges, the boot-status data and the shutdown call. Strings are UTF-16 (WCHAR is
// char16_t), and every wait and delay runs on the machine clock.
//
// The control surface for the machine and for tests is sim/native/control.h; a program never
// includes it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "sim/kernel/irp.h"
#include "sim/kernel/object.h"
#include "sim/kernel/registry.h"
#include "sim/kernel/rtl_string.h"
#include "sim/kernel/sync.h"
#include "sim/kernel/thread.h"
#include "sim/kernel/types.h"

// A program closes any of its handles with NtClose: its files, events, threads and tokens as
// well as its registry keys.
#undef NtClose
NTSTATUS NtClose(HANDLE handle);

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)

// ---------------------------------------------------------------------------------------------
// Heap

#define HEAP_GROWABLE 0x00000002u
#define HEAP_ZERO_MEMORY 0x00000008u

struct RTL_HEAP_PARAMETERS {
    ULONG Length;
    ULONG Reserved0;
    SIZE_T SegmentReserve;
    SIZE_T SegmentCommit;
    SIZE_T DeCommitFreeBlockThreshold;
    SIZE_T DeCommitTotalFreeThreshold;
    SIZE_T MaximumAllocationSize;
    SIZE_T VirtualMemoryThreshold;
    SIZE_T InitialCommit;
    SIZE_T InitialReserve;
    PVOID CommitRoutine;
    SIZE_T Reserved[2];
};
using PRTL_HEAP_PARAMETERS = RTL_HEAP_PARAMETERS*;
static_assert(sizeof(RTL_HEAP_PARAMETERS) == 96);

PVOID RtlCreateHeap(ULONG flags, PVOID base, SIZE_T reserve_size, SIZE_T commit_size, PVOID lock,
                    PRTL_HEAP_PARAMETERS parameters);
PVOID RtlAllocateHeap(PVOID heap, ULONG flags, SIZE_T size);
BOOLEAN RtlFreeHeap(PVOID heap, ULONG flags, PVOID address);
PVOID RtlDestroyHeap(PVOID heap);

// ---------------------------------------------------------------------------------------------
// Screen

NTSTATUS NtDisplayString(PUNICODE_STRING text);

// ---------------------------------------------------------------------------------------------
// Registry

#define KEY_QUERY_VALUE 0x0001u

NTSTATUS NtOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NtQueryValueKey(HANDLE key, PUNICODE_STRING value_name, KEY_VALUE_INFORMATION_CLASS information_class,
                         PVOID information, ULONG length, PULONG result_length);

// ---------------------------------------------------------------------------------------------
// Files: the control devices and the keyboard class devices

#define FILE_SHARE_READ 0x00000001u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_OPEN 0x00000001u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
#define FILE_NON_DIRECTORY_FILE 0x00000040u
#define FILE_SEQUENTIAL_ONLY 0x00000004u

using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK status, ULONG reserved);

NTSTATUS NtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                    ULONG share_access, ULONG open_options);
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID ea_buffer, ULONG ea_length);
// Synchronous on a control device: the status and the I/O status block are final at return.
NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                               PIO_STATUS_BLOCK io_status, ULONG code, PVOID input, ULONG input_length,
                               PVOID output, ULONG output_length);
// On a keyboard: STATUS_SUCCESS with a key record when one is waiting, else STATUS_PENDING; the
// read completes (its record and status block filled, its event set) when a key comes.
NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key);

struct KEYBOARD_INPUT_DATA {
    USHORT UnitId;
    USHORT MakeCode;
    USHORT Flags;
    USHORT Reserved;
    ULONG ExtraInformation;
};
static_assert(sizeof(KEYBOARD_INPUT_DATA) == 12);

#define KEY_MAKE 0
#define KEY_BREAK 1

// ---------------------------------------------------------------------------------------------
// Events, waits and delays (times in 100 ns units; negative: relative)

#define EVENT_ALL_ACCESS 0x001F0003u

enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

NTSTATUS NtCreateEvent(PHANDLE event, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, EVENT_TYPE type,
                       BOOLEAN initial_state);
// STATUS_WAIT_0 + the index of a signalled event (WaitAny only), or STATUS_TIMEOUT.
NTSTATUS NtWaitForMultipleObjects(ULONG count, HANDLE* handles, WAIT_TYPE wait_type, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout);
NTSTATUS NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);

// ---------------------------------------------------------------------------------------------
// Execution state

#define ES_SYSTEM_REQUIRED 0x00000001u
#define ES_DISPLAY_REQUIRED 0x00000002u
#define ES_CONTINUOUS 0x80000000u

NTSTATUS NtSetThreadExecutionState(ULONG flags, PULONG previous_flags);

// ---------------------------------------------------------------------------------------------
// Threads and the process

using PUSER_THREAD_START_ROUTINE = NTSTATUS (*)(PVOID parameter);

NTSTATUS RtlCreateUserThread(HANDLE process, PVOID security_descriptor, BOOLEAN create_suspended,
                             ULONG zero_bits, SIZE_T maximum_stack_size, SIZE_T committed_stack_size,
                             PUSER_THREAD_START_ROUTINE start, PVOID parameter, PHANDLE thread,
                             PCLIENT_ID client_id);
[[noreturn]] void RtlExitUserThread(NTSTATUS status);
// Ends the program (every thread of it) with `status`; `process` is NtCurrentProcess().
[[noreturn]] NTSTATUS NtTerminateProcess(HANDLE process, NTSTATUS status);

// ---------------------------------------------------------------------------------------------
// Privileges, boot status and shutdown

#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_QUERY 0x0008u
#define SE_SHUTDOWN_PRIVILEGE 19
#define SE_PRIVILEGE_ENABLED 0x00000002u

struct LUID {
    ULONG LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    ULONG Attributes;
};
struct TOKEN_PRIVILEGES {
    ULONG PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

NTSTATUS NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NtAdjustPrivilegesToken(HANDLE token, BOOLEAN disable_all, PTOKEN_PRIVILEGES new_state, ULONG length,
                                 PTOKEN_PRIVILEGES previous_state, PULONG return_length);

enum RTL_BSD_ITEM_TYPE { RtlBsdItemVersionNumber = 0, RtlBsdItemProductType = 1, RtlBsdItemAabEnabled = 2,
                         RtlBsdItemAabTimeout = 3, RtlBsdItemBootGood = 4, RtlBsdItemBootShutdown = 5 };

NTSTATUS RtlLockBootStatusData(PHANDLE handle);
NTSTATUS RtlGetSetBootStatusData(HANDLE handle, BOOLEAN get, RTL_BSD_ITEM_TYPE item, PVOID buffer, ULONG size,
                                 PULONG bytes_returned);
NTSTATUS RtlUnlockBootStatusData(HANDLE handle);

enum SHUTDOWN_ACTION { ShutdownNoReboot = 0, ShutdownReboot = 1, ShutdownPowerOff = 2 };

NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action);

// ---------------------------------------------------------------------------------------------
// The shared user data page: the tick count and its multiplier (milliseconds are
// (tick count x multiplier) >> 24).

struct KUSER_SHARED_DATA {
    ULONG TickCountLowDeprecated;
    ULONG TickCountMultiplier;
};
// The page as it stands now (on this machine read through a call).
const KUSER_SHARED_DATA* sim_native_user_shared_data();
#define USER_SHARED_DATA (sim_native_user_shared_data())

// The runtime's formatters (_vsnwprintf, _vsnprintf) with the Microsoft meaning of %s and %S.
#include "sim/native/msvc_format.h"
