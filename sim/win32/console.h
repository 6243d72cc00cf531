// Win32 for the console programs that manage cards: the service control manager (the
// administrator test), the registry values they read, console control events and the thread
// execution state.
//
// A program here runs as its own process, so tests choose what it finds through its environment:
//   VELKOR_SIM_USER=user                 not an administrator: OpenSCManager refuses SC_MANAGER_LOCK
//   VELKOR_SIM_USER=locked               an administrator who finds the service database locked
//   VELKOR_SIM_VERIFY_DRIVER_LEVEL=N     Driver Verifier is on: the REG_DWORD VerifyDriverLevel is N
//   VELKOR_SIM_EXECUTION_STATE_LOG=FILE  each SetThreadExecutionState call appends a line to FILE
//   VELKOR_SIM_EXECUTION_STATE_PAUSE_MS=N  and then waits N ms, or until a signal comes (a test's
//                                        known point to interrupt a program at)
// (an administrator, no verifier and no log by default). Tests in the same process use the calls
// in namespace sim::win32 instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/win32/win32.h"

using SC_HANDLE = void*;
using SC_LOCK = void*;
using HKEY = void*;
using LONG = int32_t;
using REGSAM = uint32_t;

#define SC_MANAGER_LOCK 0x0008u
#define ERROR_SERVICE_DATABASE_LOCKED 1055u
#define ERROR_MORE_DATA 234u
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_DWORD 4u

SC_HANDLE OpenSCManagerA(const char* machine_name, const char* database_name, DWORD desired_access);
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The registry as these programs read it: HKEY_LOCAL_MACHINE's keys, values by name. Results are
// Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA).
LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, HKEY* result);
LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, uint8_t* data, DWORD* size);
LONG RegCloseKey(HKEY key);

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
// SIGINT is Ctrl+C and SIGQUIT (this system's break key, Ctrl+\) is Ctrl+Break. Handlers are
// asked last-added first; one that answers TRUE has handled the event, else the event takes its
// default course (the process ends). They run in the signal's context: a handler may only set
// flags (lock-free atomics).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

using EXECUTION_STATE = uint32_t;
#define ES_SYSTEM_REQUIRED 0x00000001u
#define ES_DISPLAY_REQUIRED 0x00000002u
#define ES_AWAYMODE_REQUIRED 0x00000040u
#define ES_CONTINUOUS 0x80000000u
// Recorded; returns the previous state.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

namespace sim::win32 {

enum class user_kind { administrator, user, locked_database };
// Overrides the environment's choice for this process.
void set_user(user_kind kind);
// Sets (value >= 0) or removes (-1) the VerifyDriverLevel value for this process.
void set_verify_driver_level(int64_t value);
// The states SetThreadExecutionState was called with, in order.
std::vector<EXECUTION_STATE> execution_states();
// Registered console control handlers.
int console_handler_count();

}  // namespace sim::win32
