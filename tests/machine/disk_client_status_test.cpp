// What a block client (the NBD plugin) says of a disk request the machine failed: each status
// the machine's disk path completes a request with is named in words, with its number, and
// mapped to the errno the client reports; a status without a name keeps its number.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim/machine/disk_client.h"

TEST(DiskClientStatus, TheDiskPathsStatusesAreNamedInWords) {
    struct row {
        uint32_t status;
        int error;
        std::string words;  // how the text begins
    };
    const row rows[] = {
        {0xC0000185, EIO, "the card failed the request"},  // a page it cannot read, a failed card
        {0xC000000E, EIO, "the disk went away"},
        {0xC00000A3, EIO, "the disk is not ready"},
        {0xC0000001, EIO, "the request failed on the card"},
        {0xC00000B5, EIO, "the card did not answer in time"},
        {0x80000011, EBUSY, "the disk is busy"},
        {0xC000000D, EINVAL, "a request outside the disk"},
        {0xC00000A2, EROFS, "the disk is write-protected"},
        {0xC000009A, ENOMEM, "the machine is out of resources"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words);
        const std::string text = sim::machine::DiskClient::status_text((int32_t)r.status);
        EXPECT_EQ(text.rfind(r.words, 0), 0u) << text;
        char number[16];
        std::snprintf(number, sizeof number, "(0x%08X)", r.status);
        EXPECT_EQ(text.substr(text.size() - 12), number);
        EXPECT_EQ(sim::machine::DiskClient::status_errno((int32_t)r.status), r.error);
    }
    EXPECT_EQ(sim::machine::DiskClient::status_text((int32_t)0xC0001234u),
              "the disk request failed with a status the plugin has no name for (0xC0001234)");
    EXPECT_EQ(sim::machine::DiskClient::status_errno((int32_t)0xC0001234u), EIO);
}
