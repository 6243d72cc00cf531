// LoadLibraryA and its neighbours over dlopen.
#include "sim/win32/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKOR_NO_DEEPBIND 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKOR_NO_DEEPBIND 1
#endif
#endif

// The sanitizers' run-times refuse libraries bound deep; there the libraries rely on binding
// their own symbols at link time (-Bsymbolic), as the SDK stand-ins do.
#ifdef VELKOR_NO_DEEPBIND
constexpr int open_flags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int open_flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// True only for a regular file that stat can reach, so a directory or a missing entry with the
// library's name is passed over and the search moves on to the next place.
bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_directory() {
    char buffer[4096];
    // readlink does not NUL-terminate, so the length it returns builds the string. For
    // "/opt/tools/cardctl" the result is "/opt/tools/". On failure the result is empty, and the
    // first candidate becomes the bare name, which is relative to the current directory.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

std::string find_library(const std::string& name) {
    // A name with either separator is not searched for. Backslashes become slashes, so
    // "lib\\card.so" is tried as "lib/card.so" relative to the current directory, and it is found
    // or not found there alone.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        std::string path = name;
        for (char& c : path)
            if (c == '\\') c = '/';
        return is_file(path) ? path : std::string{};
    }
    std::string candidate = program_directory() + name;
    if (is_file(candidate)) return candidate;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) && is_file(std::string(cwd) + "/" + name)) return std::string(cwd) + "/" + name;
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        size_t start = 0;
        // Using <= lets the text after the last colon be visited. Empty entries are skipped, not
        // read as the current directory, so "/a::/b:" tries only "/a" and "/b".
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            if (!dir.empty() && is_file(dir + "/" + name)) return dir + "/" + name;
            start = end + 1;
        }
    }
    return {};
}

// Per-thread COM state: a count of CoInitializeEx calls not yet undone, and a pending failure
// result (0: none).
thread_local int com_count = 0;
thread_local HRESULT com_failure = 0;

}  // namespace

HMODULE LoadLibraryA(const char* file_name) {
    if (!file_name || !*file_name) return nullptr;
    std::string path = find_library(file_name);
    if (path.empty()) return nullptr;
    // realpath allocates its result with malloc, so it is freed right after dlopen has used it.
    char* absolute = ::realpath(path.c_str(), nullptr);
    if (!absolute) return nullptr;
    HMODULE module = ::dlopen(absolute, open_flags);
    std::free(absolute);
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<FARPROC>(::dlsym(module, name));
}

BOOL FreeLibrary(HMODULE module) {
    // FALSE for a null module or when dlclose reports an error, TRUE otherwise.
    return module && ::dlclose(module) == 0;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    // Each section owns a heap-allocated recursive mutex. The thread that holds it may enter
    // again, but each Enter needs its own Leave. Delete frees the mutex and nulls the pointer.
    section->lock = new std::recursive_mutex;
}
void EnterCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->lock)->lock();
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->lock)->unlock();
}
void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete static_cast<std::recursive_mutex*>(section->lock);
    section->lock = nullptr;
}

HRESULT CoInitializeEx(void*, DWORD) {
    // A pending failure is returned once and then cleared. It does not count as an initialization,
    // so CoUninitialize must not follow it.
    if (com_failure) {
        HRESULT result = com_failure;
        com_failure = 0;
        return result;
    }
    // The first call on a thread gives S_OK and later calls give S_FALSE, and every one is
    // counted. CoUninitialize never takes the count below zero.
    return com_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (com_count > 0) --com_count;
}

int WideCharToMultiByte(UINT, DWORD, const WCHAR* wide, int wide_length, char* out, int out_size, const char*,
                        BOOL* used_default) {
    if (used_default) *used_default = 0;
    if (!wide) return 0;
    size_t length = 0;
    // A negative length counts up to the NUL and includes it, so the output then carries a
    // terminating zero byte as well.
    if (wide_length < 0) {
        while (wide[length]) ++length;
        ++length;  // the NUL
    } else {
        length = static_cast<size_t>(wide_length);
    }
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = wide[i];
        // A high surrogate must be followed by a low one. 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. A low surrogate on its own fails.
        if (c >= 0xD800 && c < 0xDC00) {
            if (i + 1 >= length || wide[i + 1] < 0xDC00 || wide[i + 1] >= 0xE000) return 0;
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c < 0xE000) {
            return 0;
        }
        // For example, U+00E9 takes the two-byte branch and becomes 0xC3 0xA9.
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // A size of 0 only measures and writes nothing. Otherwise the whole text is copied or nothing
    // is, and 0 signals the short buffer.
    if (out_size == 0) return static_cast<int>(text.size());
    if (!out || text.size() > static_cast<size_t>(out_size)) return 0;
    text.copy(out, text.size());
    return static_cast<int>(text.size());
}

namespace sim::win32 {

// These read and change only the calling thread's COM state.
int com_initialized_count() {
    return com_count;
}
void fail_next_co_initialize(HRESULT result) {
    com_failure = result;
}

}  // namespace sim::win32
