// The partition and block-device requests: create, delete, find and wipe the card's virtual
// partitions, pass a request to a partition's block device, and set the data device's
// reduced-write levels. Each needs the card's running store (its attach record, held for the
// request so that a detach waits for it): create, delete, find and wipe answer -19 without it,
// the pass-through and the reduced-write level -22. Partitions are named by device number (the
// slot index plus PARTITION_DEVNUM_BASE). PASSIVE_LEVEL, in the caller's thread.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

int partition_create(pipeline_device* card, const control_record* record);
int partition_delete(pipeline_device* card, const control_record* record);
int partition_find(pipeline_device* card, const control_record* record);
int partition_wipe(pipeline_device* card, const control_record* record);
// `number` is the request's, handed on to the partition's block device with the whole record;
// the device number is at `offset` (0 or 4).
int partition_pass(pipeline_device* card, ULONG number, ULONG offset, const control_record* record);
int set_reduced_write(pipeline_device* card, const control_record* record);
