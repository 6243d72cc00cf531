// The entries of a data log's chain as the log reader walks them on the media: for tests that
// look at what the log holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "driver/platform/errno_table.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_file.h"

struct log_spot {
    USHORT leb;
    ULONG64 byte;
    UCHAR opcode;     // as stored
    ULONG64 address;  // a packet's (0 for a short entry)
    std::vector<UCHAR> bytes;  // the entry's first bytes, as many as asked for
};

// Every entry of the chain, in order, that `match` takes, with its first `bytes` bytes.
inline std::vector<log_spot> log_entries(pav_log* log, const std::function<bool(const log_spot&)>& match,
                                         ULONG bytes = 0) {
    std::vector<log_spot> found;
    log_file* reader = nullptr;
    EXPECT_EQ(log_file_create(&reader, log), 0);
    if (reader == nullptr) return found;
    int rc = log_file_open(reader, nullptr, LOG_FILE_FORWARD, LOG_FILE_NO_LIMIT);
    UCHAR opcode = 0;
    while (rc == 0 && (rc = log_file_next_entry(reader, &opcode)) == 0) {
        log_file_pos where{};
        log_file_where(reader, &where);
        UCHAR header[PKT_HEADER_SIZE] = {};
        rc = log_file_copy_out(reader, header, sizeof header);
        log_spot at{where.leb, where.byte, header[0], 0, {}};
        UCHAR kind = log_opcode_fold(opcode);
        if (kind == LOG_OP_DATA || kind == LOG_OP_SYSTEM || kind == LOG_OP_MD_BLOCK) {
            pkt_header_decode(header, &at.opcode, &at.address);
        }
        if (rc == 0 && match(at)) {
            at.bytes.resize(bytes);
            if (bytes != 0) rc = log_file_copy_out(reader, at.bytes.data(), bytes);
            found.push_back(std::move(at));
        }
        if (rc == 0) rc = log_entry_skip(reader, opcode);
    }
    EXPECT_EQ(rc, -KPAV_ENOENT);
    log_file_destroy(reader);
    return found;
}
