/*
 * Reads numbers from a card's kinfo tree with two requests on one record. kinfo_lookup sends the
 * key and selector, and the answer gives the node's type and size. kinfo_read_number then checks
 * these, marks the record for reading and sends it again for the value.
 */
#include "tools/common/kinfo.h"

#include <cerrno>
#include <cstring>

#include "tools/common/device.h"

namespace {

uint32_t word(const unsigned char* record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

void set_word(unsigned char* record, size_t offset, uint32_t v) {
    std::memcpy(record + offset, &v, sizeof v);
}

}  // namespace

// The record is zeroed first, so an accepted key stays NUL-terminated and a null key is the empty
// name. A positive byte count is a failure (-5), and the selector is written again so the record
// goes on with the caller's.
int kinfo_lookup(HANDLE handle, const char* key, uint32_t selector, unsigned char* record) {
    size_t length = key != nullptr ? std::strlen(key) : 0;
    if (length >= kinfo_name_size) {
        return -7;
    }
    std::memset(record, 0, kinfo_record_size);
    std::memcpy(record + kinfo_name_offset, key != nullptr ? key : "", length);
    set_word(record, kinfo_selector_offset, selector);
    errno = 0;
    int rc = node_ioctl(handle, PAV_IOCTL_KINFO, record);
    if (rc != 0) {
        return rc < 0 ? rc : -5;
    }
    set_word(record, kinfo_selector_offset, selector);
    return 0;
}

int kinfo_read_number(HANDLE handle, const char* key, uint64_t* out) {
    unsigned char record[kinfo_record_size];
    int rc = kinfo_lookup(handle, key, kinfo_card_tree, record);
    if (rc != 0) {
        return rc;
    }
    uint32_t type = word(record, kinfo_type_offset);
    uint32_t size = word(record, kinfo_size_offset);
    // Only 4-byte int32 and uint32 nodes and 8-byte uint64 nodes are read; anything else gives -22
    // before the second request.
    if ((type != kinfo_int32 && type != kinfo_uint32 && type != kinfo_uint64) ||
        size != (type == kinfo_uint64 ? 8u : 4u)) {
        return -22;
    }
    set_word(record, kinfo_mode_offset, kinfo_mode_read);
    errno = 0;
    rc = node_ioctl(handle, PAV_IOCTL_KINFO, record);
    if (rc != 0) {
        return rc < 0 ? rc : -5;
    }
    // value starts at 0 and takes size bytes, so a 4-byte node fills only its low-addressed half.
    uint64_t value = 0;
    std::memcpy(&value, record + kinfo_value_offset, size);
    *out = value;
    return 0;
}
