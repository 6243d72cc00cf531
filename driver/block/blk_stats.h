// What a running data device gives the card's NV data: its bytes written and read, the format's
// capacity.
#pragma once

#include "driver/log/nvdata.h"

// The NV data's view of the attach record: hand it over with nvdata_attach_owner_set(channel,
// &blk_nvdata_ops, blk) while the data device runs.
extern const nvdata_attach_ops blk_nvdata_ops;
