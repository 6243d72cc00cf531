// The kinfo request (PAV_IOCTL_KINFO) as the tools send it: a record of 280 bytes (the key, the
// node's size, type and mode, the tree's selector and a number's value), the node's data (a
// directory's listing, a text) after it. A key names its parts with "." or "/" between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/common/platform.h"

constexpr size_t kinfo_record_size = 280;
constexpr size_t kinfo_name_offset = 0;
constexpr size_t kinfo_size_offset = 256;
constexpr size_t kinfo_type_offset = 260;
constexpr size_t kinfo_mode_offset = 264;
constexpr size_t kinfo_selector_offset = 268;
constexpr size_t kinfo_value_offset = 272;
constexpr size_t kinfo_name_size = 256;

enum kinfo_node_type : uint32_t {
    kinfo_directory = 1,
    kinfo_int32 = 2,
    kinfo_uint32 = 3,
    kinfo_uint64 = 4,
    kinfo_string = 5,
    kinfo_text = 6,
    kinfo_seqfile = 7,
};
constexpr uint32_t kinfo_mode_read = 0x100;
constexpr uint32_t kinfo_mode_write = 0x80;
// The trees a key is looked up in.
constexpr uint32_t kinfo_card_tree = 1;
constexpr uint32_t kinfo_driver_tree = 2;

// Looks `key` up in tree `selector`: `record` (kinfo_record_size bytes) gets the key, then the
// node's size, type and mode. 0, or a negated errno (-7 for a key too long for the record).
int kinfo_lookup(HANDLE handle, const char* key, uint32_t selector, unsigned char* record);
// The value of a number node of the card's tree (INT32, UINT32 or UINT64; an INT32 as its bits):
// 0, or a negated errno (-22 for a node that is no number).
int kinfo_read_number(HANDLE handle, const char* key, uint64_t* out);
