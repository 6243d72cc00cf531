#!/usr/bin/env python3
"""Generates the bridge's tables, interface class, exports and public header from the API
description in sdk_bridge/api/. Usage: generate.py API_DIR OUT_DIR REVISION

With --test-sources (generate.py --test-sources API_DIR OUT_DIR) it writes instead what the
tests build from the same description: the entry points of the recording stand-in SDK, one for
each export the bridge forwards, and the tables of calls of those exports and the compares, and
of the attribute exports the bridge serves itself.

The description is the one place where a function is named:
  functions.tsv  name, family, return, arguments, fallback class, attribute id (line order is the
                 order of the SDK symbol table; the rows of family "os" are exports outside it)
  attributes.tsv the attribute dictionary: id, name, type, internal flag, group of the sdk object
  errors.tsv     the codes with their map (base or sdk) and message template
"""
import os
import sys

TEST_SOURCES = sys.argv[1] == '--test-sources'
if TEST_SOURCES:
    API_DIR, OUT_DIR = sys.argv[2], sys.argv[3]
else:
    API_DIR, OUT_DIR, REVISION = sys.argv[1], sys.argv[2], sys.argv[3]


def rows(name):
    with open(os.path.join(API_DIR, name), encoding='utf-8') as f:
        return [line.rstrip('\n').split('\t') for line in f if line.strip() and not line.startswith('#')]


FUNCS = [dict(zip(('name', 'family', 'ret', 'args', 'fallback', 'attr'), r)) for r in rows('functions.tsv')]
ATTRS = rows('attributes.tsv')
ERRORS = rows('errors.tsv')
TABLE = [f for f in FUNCS if f['family'] != 'os']

# C types of the description's type tokens.
CTYPE = {
    'h': 'zelt_handle', 'ph': 'zelt_handle*', 'err': 'zelt_error_info*', 'u8': 'uint8_t', 'u16': 'uint16_t',
    'u32': 'uint32_t', 'u64': 'uint64_t', 'ptr': 'void*', 'str': 'const char*', 'bool': 'bool',
    'float': 'float', 'i32': 'int32_t', 'ts': 'zelt_timestamp', 'code': 'zelt_code', 'void': 'void',
    'int': 'int', 'pi32': 'int*', 'pbool': 'bool*', 'sdkif': 'void*', 'cbrec': 'const zelt_bridge_callbacks*',
}
ZERO = {'bool': 'false', 'float': '0.0f', 'str': 'nullptr', 'void': ''}


def args_of(f):
    return [a for a in f['args'].split(',') if a]


def params(f):
    return ', '.join(f'{CTYPE[a]} a{i}' for i, a in enumerate(args_of(f))) or 'void'


def param_names(f):
    """Readable parameter names for the public header."""
    a, fam, name = args_of(f), f['family'], f['name']
    if fam == 'compare':
        return ['left', 'right']
    if name == 'zelt_csr_qel_create_by_pci_addr':
        return ['domain', 'bus', 'device', 'function', 'out', 'err']
    names = []
    for i, t in enumerate(a):
        if t == 'err':
            n = 'err'
        elif t == 'h':
            n = 'parent' if fam in ('create_parent', 'child_iter') else 'handle'
        elif t == 'ph':
            n = 'cursor' if fam in ('child_iter', 'top_iter') or name == 'zelt_sdk_iterate' else (
                'handle' if name in ('zelt_destroy', 'zelt_os_destroy') else 'out')
        elif t == 'u8':
            n = 'release_previous' if 'iter' in fam or name == 'zelt_sdk_iterate' else (
                'flag' if fam == 'broadcast' else 'value')
        elif t in ('u32', 'u64') and fam == 'set':
            n = 'value'
        elif t == 'u32':
            n = 'cookie' if fam in ('life', 'os') else ('index' if name.endswith('_by_index') else 'value')
        elif t == 'str':
            n = 'name'
        elif t == 'sdkif':
            n = 'sdk'
        elif t == 'cbrec':
            n = 'callbacks'
        else:
            n = 'arg'
        names.append(n)
    for n in set(names):
        if names.count(n) > 1:
            k = 0
            for i, m in enumerate(names):
                if m == n:
                    k += 1
                    names[i] = f'{n}{k}'
    return names


def header_params(f):
    return ', '.join(f'{CTYPE[t]} {n}' for t, n in zip(args_of(f), param_names(f))) or 'void'


def call_args(f):
    return ', '.join(f'a{i}' for i in range(len(args_of(f))))


def sig_key(f):
    return (f['ret'], tuple(args_of(f)))


def fptr_type(f):
    return f"{CTYPE[f['ret']]} (*)({', '.join(CTYPE[a] for a in args_of(f)) or 'void'})"


def zero(ret):
    return ZERO.get(ret, '0')


def write(name, text):
    path = os.path.join(OUT_DIR, name)
    old = None
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            old = f.read()
    if old != text:
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


os.makedirs(OUT_DIR, exist_ok=True)
GEN = '// Generated from sdk_bridge/api by sdk_bridge/gen/generate.py: do not edit.\n'

# The families whose exports hand the call to an SDK's entry point of the same name.
FORWARDED = ('has', 'get', 'set', 'op', 'op_arg', 'state', 'progress', 'create_parent', 'create_free',
             'child_iter', 'top_iter', 'broadcast')


def write_test_sources():
    """The recording stand-in's entry points and the tests' tables of export calls."""
    rec = [GEN, '#include "tests/sdk_bridge/recording_sdk.h"\n\n'
                '// One entry point for each forwarded export: it records its name and arguments and answers\n'
                '// what the record says (recording_sdk.cpp).\n']
    for f in FUNCS:
        if f['family'] not in FORWARDED:
            continue
        a = args_of(f)
        place = f"a{a.index('ph')}" if 'ph' in a else 'nullptr'
        err = f"a{a.index('err')}" if 'err' in a else 'nullptr'
        arg_bits = ', '.join(f'recording::bits(a{i})' for i in range(len(a)))
        rec.append(f"RECORDING_EXPORT {CTYPE[f['ret']]} {f['name']}({params(f)}) {{\n"
                   f"    return recording::from_bits<{CTYPE[f['ret']]}>(\n"
                   f"        recording::enter(\"{f['name']}\", {{{arg_bits}}}, {place}, {err}));\n}}\n")
    write('recording_entries_gen.cpp', ''.join(rec))

    calls = [GEN, '#include "tests/sdk_bridge/recording_sdk.h"\n\nnamespace recording {\n']
    for array, families in (('export_calls', FORWARDED + ('compare',)), ('served_calls', ('served_has', 'served_get'))):
        calls.append(f'\nconst export_call {array}[] = {{\n')
        for f in FUNCS:
            if f['family'] not in families:
                continue
            passed = ', '.join(f'from_bits<{CTYPE[t]}>(a[{i}])' for i, t in enumerate(args_of(f)))
            calls.append(f"    {{\"{f['name']}\", \"{f['family']}\", \"{f['ret']}\", \"{f['args']}\",\n"
                         f"     [](const uint64_t* a) {{ return bits({f['name']}({passed})); }}}},\n")
        calls.append(f'}};\nconst size_t {array[:-1]}_count = sizeof({array}) / sizeof({array}[0]);\n')
    calls.append('\n}  // namespace recording\n')
    write('export_calls_gen.cpp', ''.join(calls))


if TEST_SOURCES:
    write_test_sources()
    sys.exit(0)

# ---------------------------------------------------------------------------------------------
# The public header.
h = [GEN, '''#pragma once
// The card-management API of the SDK bridge. Every call takes an error record as its last
// argument (it may be null), except the compares, the progress queries and the SDK-counting
// calls; code-returning calls return 0 on success.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_API_COOKIE 0x4B2D7A19u

typedef struct zelt_object* zelt_handle;
typedef uint64_t zelt_code;
typedef uint64_t zelt_timestamp;

typedef struct zelt_error_info {
    uint64_t code;
    char message[1024];
} zelt_error_info;

typedef struct zelt_bridge_callbacks {
    zelt_code (*register_handle)(zelt_handle handle, void* sdk, zelt_error_info* err);
    zelt_code (*lookup_handle)(zelt_handle handle, void** sdk, zelt_error_info* err);
    bool (*iterate_sdks)(zelt_handle* cursor, uint8_t release_previous, zelt_error_info* err);
    uint32_t (*device_counts)(uint32_t* gen2, uint32_t* gen3);
} zelt_bridge_callbacks;

#if defined(__GNUC__)
#define ZELT_EXPORT __attribute__((visibility("default")))
#else
#define ZELT_EXPORT
#endif

''']
for f in FUNCS:
    if f['family'] == 'sdk_only':
        continue
    h.append(f"ZELT_EXPORT {CTYPE[f['ret']]} {f['name']}({header_params(f)});\n")
h.append('''
#ifdef __cplusplus
}
static_assert(sizeof(zelt_error_info) == 1032, "the error record is 1032 bytes");
#endif
''')
write('zelt.h', ''.join(h))

# ---------------------------------------------------------------------------------------------
# The interface class: slot 0 the destructor, slots 1 to 8 the fixed ones, slot k >= 9 entry k-1.
FIXED_SLOTS = ['zelt_init', 'zelt_fini', 'zelt_destroy', 'zelt_get_sdk_versions', 'zelt_get_sdk_bridge_support',
               'zelt_get_sdk_build_flags', None, 'zelt_is_driver_loaded']
BY_NAME = {f['name']: (i, f) for i, f in enumerate(TABLE)}
SLOTS = []  # (slot, entry index or None, function row or None)
for s, name in enumerate(FIXED_SLOTS, start=1):
    SLOTS.append((s, BY_NAME[name][0] if name else None, BY_NAME[name][1] if name else None))
for k in range(9, len(TABLE) + 1):
    SLOTS.append((k, k - 1, TABLE[k - 1]))
assert len(SLOTS) == len(TABLE)

ih = [GEN, '''#pragma once
#include <string>

#include "zelt.h"

namespace zelt_bridge {

constexpr int symbol_count = %d;

// One loaded SDK library, as the rest of the bridge calls it: one operation per entry point.
class zelt_interface_t {
public:
    virtual ~zelt_interface_t() = default;
''' % len(TABLE)]
for s, k, f in SLOTS:
    if f is None:
        ih.append('    virtual const std::string& loaded_library_path() const = 0;\n')
    else:
        ih.append(f"    virtual {CTYPE[f['ret']]} {f['name']}({params(f)}) = 0;\n")
ih.append('''};

struct function_table;

// The interface over a loaded library's function table (see loader.cpp).
class zelt_libzelt final : public zelt_interface_t {
public:
    explicit zelt_libzelt(function_table* table) : table_(table) {}
    ~zelt_libzelt() override;
    function_table* table() const { return table_; }
''')
for s, k, f in SLOTS:
    if f is None:
        ih.append('    const std::string& loaded_library_path() const override;\n')
    else:
        ih.append(f"    {CTYPE[f['ret']]} {f['name']}({params(f)}) override;\n")
ih.append('''
private:
    function_table* table_;
};

}  // namespace zelt_bridge
''')
write('zelt_interface.h', ''.join(ih))

# ---------------------------------------------------------------------------------------------
# The symbol table, the fallbacks and the interface's operations.
c = [GEN, '''#include <cstring>

#include "sdk_bridge/src/bridge.h"
#include "zelt_interface.h"

namespace zelt_bridge {
namespace {

// What a missing entry resolves to, by fallback class.
''']
fallbacks = {}


def fallback_name(f):
    cls = f['fallback']
    if cls == 'none':
        return None
    key = (cls,) + sig_key(f)
    if key in fallbacks:
        return fallbacks[key]
    name = f'fallback_{len(fallbacks)}_{cls}'
    fallbacks[key] = name
    body = {
        'presence': 'set_error(18, a1); return false;',
        'compare': 'return 0;',
        'fini': '',
        'driver_loaded': 'return false;',
        'versions': 'for (int* p : {a0, a1, a2, a3}) { if (p) *p = 0; } return 0;',
        'bridge_support': 'if (a0) *a0 = false;',
        'build_flags': 'if (a0) *a0 = 1;',
        'library_path': 'return "";',
    }.get(cls)
    if cls == 'code':
        err_arg = f"a{len(args_of(f)) - 1}"
        body = (f"return set_error(18, {err_arg});" if f['ret'] == 'code'
                else f"set_error(18, {err_arg}); return {zero(f['ret'])};")
    used = [f'a{i}' for i in range(len(args_of(f)))]
    unused = ''.join(f' (void){a};' for a in used if a not in body)
    c.append(f"{CTYPE[f['ret']]} {name}({params(f)}) {{{unused} {body} }}\n")
    return name


fb = [fallback_name(f) for f in TABLE]
c.append('\n}  // namespace\n\nconst symbol_entry symbol_table[symbol_count] = {\n')
for f, name in zip(TABLE, fb):
    cell = f'reinterpret_cast<void*>(&{name})' if name else 'nullptr'
    c.append(f'    {{"{f["name"]}", {cell}}},\n')
c.append('};\n\n')
for s, k, f in SLOTS:
    if f is None:
        c.append('const std::string& zelt_libzelt::loaded_library_path() const { return table_->path; }\n')
        continue
    ret = CTYPE[f['ret']]
    call = f"reinterpret_cast<{fptr_type(f)}>(table_->entry[{k}])({call_args(f)})"
    has_err = 'err' in args_of(f)
    err_arg = f'a{args_of(f).index("err")}' if has_err else None
    if f['name'] == 'zelt_init':
        missing = f'return set_error(21, {err_arg});'
    elif f['name'] == 'zelt_destroy':
        missing = f'return set_error(18, {err_arg});'
    elif f['fallback'] == 'none' and has_err and f['ret'] == 'code':
        missing = f'return set_error(18, {err_arg});'
    elif f['fallback'] == 'none':
        missing = (f'set_error(18, {err_arg}); ' if has_err else '') + f"return {zero(f['ret'])};"
    else:
        missing = f"return {zero(f['ret'])};"
    check = f'if (!table_->entry[{k}]) {{ {missing} }} '
    if f['fallback'] not in ('none',) and s >= 9:
        check = ''  # entries with a fallback are never null
    c.append(f"{ret} zelt_libzelt::{f['name']}({params(f)}) {{ {check}return {call}; }}\n")
c.append('\n}  // namespace zelt_bridge\n')
write('libzelt_gen.cpp', ''.join(c))

# ---------------------------------------------------------------------------------------------
# The forwarders and the bridge-served attribute exports.
FORWARD = {
    'has': 'unknown_presence', 'get': 'unknown_value', 'set': 'unknown_code', 'op': 'unknown_code',
    'op_arg': 'unknown_code', 'state': 'unknown_presence',
}
fw = [GEN, '''#include "sdk_bridge/src/bridge.h"
#include "zelt_interface.h"

using namespace zelt_bridge;

extern "C" {
''']
for f in FUNCS:
    fam, name, ret = f['family'], f['name'], CTYPE[f['ret']]
    a = args_of(f)
    head = f'ZELT_EXPORT {ret} {name}({params(f)}) {{\n'
    rest = call_args(f)
    if fam in ('has', 'get', 'set', 'op', 'op_arg', 'state'):
        err = f'a{len(a) - 1}'
        unknown = {
            'unknown_presence': f'set_error(1, {err}); return false;',
            'unknown_value': f"set_error(18, {err}); return {zero(f['ret'])};",
            'unknown_code': f'return set_error(1, {err});',
        }[FORWARD[fam]]
        fw.append(head + f'    zelt_interface_t* sdk = owner_of(a0);\n    if (!sdk) {{ {unknown} }}\n'
                  f'    return sdk->{name}({rest});\n}}\n')
    elif fam == 'progress':
        fw.append(head + f"    zelt_interface_t* sdk = owner_of(a0);\n    if (!sdk) return {zero(f['ret'])};\n"
                  f'    return sdk->{name}(a0);\n}}\n')
    elif fam == 'create_parent':
        fw.append(head + f'    return forward_create_with_parent(a0, a1, a2, [&](zelt_interface_t* sdk) '
                  f'{{ return sdk->{name}({rest}); }});\n}}\n')
    elif fam == 'create_free':
        n = len(a)
        fw.append(head + f'    return forward_create_without_parent(a{n - 2}, [&](zelt_interface_t* sdk) '
                  f'{{ return sdk->{name}({rest}); }});\n}}\n')
    elif fam == 'child_iter':
        fw.append(head + f'    return forward_child_iterate(a0, a1, a2, a3, [&](zelt_interface_t* sdk, uint8_t release) '
                  f'{{ return sdk->{name}(a0, a1, release, a3); }});\n}}\n')
    elif fam == 'top_iter':
        fw.append(head + f'    return forward_top_iterate(a0, a1, a2, [&](zelt_interface_t* sdk, uint8_t release) '
                  f'{{ return sdk->{name}(a0, release, a2); }});\n}}\n')
    elif fam == 'broadcast':
        fw.append(head + f'    return forward_broadcast([&](zelt_interface_t* sdk) {{ return sdk->{name}({rest}); }});\n}}\n')
    elif fam == 'compare':
        key = 'zelt_persistent_uid' if name == 'zelt_compare_vsu' else 'zelt_serial_number'
        fw.append(head + f'    return compare_by_key(a0, a1, [](zelt_interface_t* sdk, zelt_handle h) '
                  f'{{ return sdk->{key}(h, nullptr); }});\n}}\n')
    elif fam == 'served_has':
        fw.append(head + f"    return sdk_has_attribute(a0, {f['attr']}, a1);\n}}\n")
    elif fam == 'served_get':
        getter = {'bool': 'sdk_get_bool', 'u32': 'sdk_get_uint32', 'str': 'sdk_get_string'}[f['ret']]
        fw.append(head + f"    return {getter}(a0, {f['attr']}, a1);\n}}\n")
fw.append('}  // extern "C"\n')
write('forwarders_gen.cpp', ''.join(fw))

# ---------------------------------------------------------------------------------------------
# The attribute dictionary, the group table, the code table and the build's revision.
TYPECODE = {'none': 0, 'int32': 1, 'uint64': 2, 'timestamp': 3, 'string': 4, 'uint32': 5, 'float': 6, 'bool': 7}
t = [GEN, '''#include "sdk_bridge/src/bridge.h"

namespace zelt_bridge {

const attribute_entry attribute_table[attribute_count] = {
''']
for r in ATTRS:
    t.append(f'    {{"{r[1]}", {TYPECODE[r[2]]}, {r[3]}}},\n')
t.append('};\n\nconst uint16_t attribute_group_of[attribute_count] = {\n')
t.append(''.join(f'    {r[4]},\n' for r in ATTRS))
t.append('};\n\nconst code_template code_table[] = {\n')
for code, where, text in ERRORS:
    esc = text.replace('\\', '\\\\').replace('"', '\\"')
    t.append(f'    {{{code}, {"true" if where == "base" else "false"}, "{esc}"}},\n')
t.append('};\nconst size_t code_table_size = sizeof(code_table) / sizeof(code_table[0]);\n\n')
t.append(f'const char build_revision[] = "{REVISION}";\n\n}}  // namespace zelt_bridge\n')
write('tables_gen.cpp', ''.join(t))

# ---------------------------------------------------------------------------------------------
# The catalogue of the description, for the tests over it.
cat = [GEN, '''#include "sdk_bridge/src/api_catalog.h"

namespace zelt_bridge {

const api_row api_catalog[] = {
''']
for f in FUNCS:
    attr = f['attr'] or '-1'
    cat.append(f'    {{"{f["name"]}", "{f["family"]}", "{f["ret"]}", "{f["args"]}", "{f["fallback"]}", {attr}}},\n')
cat.append('};\nconst size_t api_catalog_size = sizeof(api_catalog) / sizeof(api_catalog[0]);\n\n}  // namespace zelt_bridge\n')
write('api_catalog_gen.cpp', ''.join(cat))

# ---------------------------------------------------------------------------------------------
# The exports: exactly the description's exported names.
exported = [f['name'] for f in FUNCS if f['family'] != 'sdk_only']
write('exports.map', '{\n  global:\n' + ''.join(f'    {n};\n' for n in exported) + '  local:\n    *;\n};\n')
write('exports.txt', ''.join(f'{n}\n' for n in exported))
