// The health pass the scanner runs over one closed erase block: its unwritten tail is filled,
// then the pad health pass (pad_health.h) re-tunes its read levels and marks the pads that will
// not keep its data; it counts weak when a pad was marked or flagged, or when its pads reported
// errors since it was erased (its error bitmap), so that its data is rewritten before it is lost.
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/kassert.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/groomer/pad_health.h"
#include "driver/store/log/eb_media.h"

UCHAR nand_health_pass(nand_health_context* context, USHORT eb, ULONG now, ULONG slot) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(now);
    UNREFERENCED_PARAMETER(slot);
    nand_dev* channel = context->channel;
    if (channel == nullptr || ebinfo_get(channel, eb) == nullptr) {
        return 0;
    }
    if (eb_fill_unwritten_tail(channel, eb, false) != 0) {
        return 0;  // the pass could not be made
    }
    if (context->pads.channel != channel) {
        pad_health_init(&context->pads, channel, nullptr, nullptr);
    }
    UCHAR weak = pad_health_pass(&context->pads, eb);
    ULONG errors[EB_PAD_WORDS];
    ebinfo_get_error_bitmap(channel, eb, errors);
    for (ULONG word : errors) {
        if (word != 0) {
            return 1;
        }
    }
    return weak;
}
