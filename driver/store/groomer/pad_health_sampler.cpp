// The pad health pass's driver operations: one sample-pads request through the pipeline per
// sampled page (and plane), the NAND's temperature from the card's bring-up, the system time.
#include "driver/store/groomer/pad_health.h"

#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"
#include "driver/platform/sgl.h"

namespace {

// The request's statistics buffer: the largest total and its pad, then per pad ((planes x bank +
// plane) x pads + pad: nand_stats_base) the counted bits, then the sub-counts.
constexpr ULONG result_bytes = 3848;
constexpr ULONG totals_at = 2;
constexpr ULONG subs_at = 482;
constexpr ULONG slots = result_bytes / 4;
constexpr ULONG tail_bytes = 8;  // what the card sends of a sample read

int sample_page(void*, nand_dev* channel, const pad_sample_query* query, pad_sample_result* out) {
    PAGED_CODE();
    const nand_geometry& g = channel->geometry;
    const ULONG banks = g.banks != 0 ? g.banks : 1;
    const ULONG pads = g.total_pads != 0 ? g.total_pads : (g.pads != 0 ? g.pads : 1);
    if (query->bank >= banks || query->bank >= EB_MAX_BANKS) {
        return -KPAV_EINVAL;
    }
    auto* buffer = (ULONG*)kpav_alloc(result_bytes, KPAV_TAG_VML);
    if (buffer == nullptr) {
        return -KPAV_ENOMEM;
    }
    RtlZeroMemory(buffer, result_bytes);
    tavrin_ioctx* ioctx = request_alloc(channel, REQUEST_ALLOC_WAIT);
    if (ioctx == nullptr) {
        kpav_free(buffer, KPAV_TAG_VML);
        return -KPAV_ENOMEM;
    }
    velkor_request* r = ioctx->request;
    r->type = REQUEST_SAMPLE_PADS;
    r->data_op = DATA_OP_CHECK_READ;  // 8 bytes come back; the statistics are the result
    r->params.sample.eb = query->eb;
    r->params.sample.page = query->page * banks + query->bank;  // the bank's page of that row
    r->params.sample.page_count = 1;
    r->params.sample.plane_mask = (USHORT)query->planes;
    r->sample_buffer = buffer;
    // Neither recovery nor suspect pads: the pass wants the pads as they read.
    r->flags |= REQ_SAMPLE_12 | REQ_SAMPLE_18 | REQ_ERASED_IS_ERROR | REQ_WAITER | REQ_CALLER_FREES;
    // Each pad at the level the pass gives it (a channel without read levels sends none).
    RtlZeroMemory(r->pad_levels[query->bank], sizeof r->pad_levels[query->bank]);
    RtlCopyMemory(r->pad_levels[query->bank], query->levels, PAD_HEALTH_PADS);
    r->pad_level_banks = (UCHAR)(1u << query->bank);
    r->flags |= REQ_READ_LEVELS;
    int rc = kpav_sgl_map_bytes(r->list, r->inline_data, tail_bytes);
    if (rc != 0) {
        request_free_list(r);
        kpav_free(buffer, KPAV_TAG_VML);
        return -KPAV_EFAULT;
    }
    if (request_chain_validate(r) != 0) {
        request_print_chain(r);
    }
    submit_request(r);
    request_wait(ioctx);
    rc = r->fail != 0 ? r->fail : r->chain_fail;
    ULONG failed = r->failed_lanes;
    ULONG weak = r->weak_lanes;
    ULONG base = nand_stats_base(channel, r, r->pad_index % banks, pads);
    ULONG planes_read = (ULONG)__builtin_popcount(nand_sample_planes(channel, r));
    request_free_list(r);
    out->failed_mask = failed | weak;
    out->bits_read = g.page_size * 8 * planes_read;
    for (ULONG pad = 0; pad < pads && pad < PAD_HEALTH_PADS; pad++) {
        if (subs_at + base + pad >= slots) {
            break;
        }
        out->total[pad] = (failed >> pad & 1) != 0 ? 0xFFFFFFFFu : buffer[totals_at + base + pad];
        out->sub[pad] = buffer[subs_at + base + pad];
    }
    kpav_free(buffer, KPAV_TAG_VML);
    return rc;
}

LONG nand_temperature(void*, nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return channel->owner->nand_temperature(channel);
}

ULONG unix_now(void*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return ebinfo_unix_seconds();
}

}  // namespace

const pad_health_ops pad_health_driver_ops = {
    sample_page,
    nand_temperature,
    unix_now,
};
