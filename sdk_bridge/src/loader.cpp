// Finding and loading an SDK library, resolving its entry points by name, and unloading it.
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/library.h"
#include "zelt_interface.h"

namespace zelt_bridge {
namespace {

// One process-wide critical section around loading and unloading.
class mutex {
public:
    mutex() { InitializeCriticalSection(&section_); }
    virtual ~mutex() { DeleteCriticalSection(&section_); }
    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

// A function-local static, so the critical section is initialised on the first lock instead of
// depending on the order in which statics in other files are initialised.
mutex& library_mutex() {
    static mutex m;
    return m;
}

// Holds the section for as long as the object lives, so loading and unloading never interleave.
class lock {
public:
    lock() { library_mutex().enter(); }
    virtual ~lock() { library_mutex().leave(); }
};

// Tried in order; kind 0 adds no prefix, and the empty last entry leaves only the bare file name.
const sdk_search_dir search_table[] = {
    {0, "../x64_SDK_Release/"},
    {0, "../Release DLL/"},
    {0, ""},
};

// The cells of the shared symbol table point into the table being loaded.
void* const* bound_cells = nullptr;

void bind_symbol_table(function_table* table) {
    bound_cells = table->entry;
}

}  // namespace

// Examples: n = 0 gives zelt-prev.dll, n = 1 or any negative n gives zelt.dll, and n = 3 gives
// zelt_3.dll.
std::string sdk_library_file_name(int n) {
    std::string name = "zelt";
    if (n == 0)
        name += "-prev";
    else if (n > 1)
        name += "_" + std::to_string(n);
    return name + ".dll";
}

// Kind 1 prefixes the current directory and kind 2 the HOME variable; if that lookup fails, only
// the directory and file name remain.
std::string sdk_library_path(int n, const sdk_search_dir& dir) {
    std::string path;
    if (dir.kind == 1) {
        char cwd[261];
        if (::getcwd(cwd, sizeof cwd)) path = cwd;
    } else if (dir.kind == 2) {
        if (const char* home = std::getenv("HOME")) path = home;
    }
    if (dir.directory) path += dir.directory;
    return path + sdk_library_file_name(n);
}

// The first directory whose library loads wins, and every symbol slot gets either its export or,
// when the export is missing, the table's fallback. Returns null if allocation fails or no
// directory yields a library.
function_table* load_sdk_library(int n) {
    lock held;
    auto* table = new (std::nothrow) function_table;
    if (!table) return nullptr;
    bind_symbol_table(table);
    for (const sdk_search_dir& dir : search_table) {
        std::string path = sdk_library_path(n, dir);
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) continue;
        for (int k = 0; k < symbol_count; ++k) {
            void* entry = reinterpret_cast<void*>(GetProcAddress(module, symbol_table[k].name));
            table->entry[k] = entry ? entry : symbol_table[k].fallback;
        }
        table->path = path;
        table->module = module;
        return table;
    }
    delete table;
    return nullptr;
}

void unload_sdk_library(function_table* table) {
    if (!table) return;
    lock held;
    if (table->module) FreeLibrary(table->module);
    // Cleared only when the bound cells point into this table, so unloading another table leaves
    // them alone.
    if (bound_cells == table->entry) bound_cells = nullptr;
    delete table;
}

zelt_libzelt::~zelt_libzelt() {
    unload_sdk_library(table_);
    table_ = nullptr;
}

zelt_interface_t* create_libzelt(int n) {
    function_table* table = load_sdk_library(n);
    if (!table) return nullptr;
    auto* sdk = new (std::nothrow) zelt_libzelt(table);
    // Without the wrapper, the loaded table is unloaded here so that no module stays loaded, and
    // null is returned.
    if (!sdk) unload_sdk_library(table);
    return sdk;
}

}  // namespace zelt_bridge
