// NAND command cycles, sequence framing, programs, reads and the data randomizer's run words.

#include "driver/pipeline/nand_cmds.h"

#include "driver/pipeline/cq.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/once.h"

namespace {

// XOR mask that build_start_table applies to the shifted value whenever the bit shifted out was 1.
constexpr ULONG lfsr_taps = 0x7BD8;
// bank_port masks the bank with max_banks - 1, so this must stay a power of two (bank 9 would
// reach bank 1's port); the erase loop and nand_deferred_program_start also stop at it.
constexpr ULONG max_banks = 8;
// nand_lane_address_cycles stops at this many lanes, whatever count it is passed.
constexpr ULONG max_lanes = 30;
// Per-lane address registers of lanes 2 and up fall on the read-side randomizer, port B and the
// sequence registers (4 x (3 x lane + 112 + i) reaches 480 at lane 2): only two lanes fit.
constexpr ULONG lane_address_lanes = 2;

// Filled once by build_start_table through randomizer_table_value and only read after that; shared
// by every channel.
USHORT start_table[RANDOMIZER_PERIOD];
// Guard state for kpav_run_once, so the table is built by exactly one caller.
volatile LONG start_table_once = KPAV_ONCE_NOT_RUN;

// Right-shift generator seeded with 1: t = 1 has bit 0 set, giving 0 ^ 0x7BD8 = 0x7BD8; that
// value's bit 0 is clear, giving 0x3DEC; so t[0..2] = 1, 0x7BD8, 0x3DEC.
void build_start_table() {
    ULONG t = 1;
    for (ULONG i = 0; i < RANDOMIZER_PERIOD; i++) {
        // t stays below 0x8000 because the shifted value and the taps both fit in 15 bits, so the
        // USHORT cast loses nothing.
        start_table[i] = (USHORT)t;
        t = (t >> 1) ^ ((t & 1) != 0 ? lfsr_taps : 0);
    }
}

// A geometry reporting 0 planes counts as one, so plane loops still emit plane 0 and plane shifts
// stay defined.
ULONG planes_of(const nand_dev* channel) {
    return channel->geometry.planes != 0 ? channel->geometry.planes : 1;
}

// Lanes of a bank: its pads (a row's segments are the banks).
ULONG lanes_of(const nand_dev* channel) {
    return channel->geometry.total_pads;
}

// Mask of lanes 0 .. lanes - 1, e.g. 18 lanes gives 0x3FFFF and 0 lanes gives 0. It saturates at
// 32 or more because a 32-bit shift by 32 is undefined.
ULONG all_lanes(const nand_dev* channel) {
    ULONG lanes = lanes_of(channel);
    return lanes >= 32 ? 0xFFFFFFFFu : (1u << lanes) - 1;
}

// Bank ports are 32 bytes apart from register 156, e.g. bank 3 gives 156 + 96 = 252.
ULONG bank_port(ULONG bank) {
    return NAND_BANK_PORT + 32 * (bank & (max_banks - 1));
}

void port_byte(nand_dev* channel, ULONG bank, ULONG byte) {
    // Multiplying by 0x01010101 copies the byte into all four byte lanes, e.g. 0x12 becomes
    // 0x12121212.
    hw_cmds_append_nand(channel, (byte & 0xFF) * 0x01010101u, bank_port(bank));
}

USHORT eb_seed(nand_dev* channel, USHORT eb) {
    return ebinfo_seed(channel, eb);
}

// One address per plane: a row of a bank spans its planes.
void row_addresses(nand_dev* channel, USHORT eb, ULONG bank, ULONG page) {
    // Plane 0's address goes out first. planes_of is re-read on each pass, so a zero plane count
    // still emits one address.
    for (ULONG plane = 0; plane < planes_of(channel); plane++) {
        nand_address_cycles(channel, bank, nand_row_address(channel, eb, bank, page, plane));
    }
}

}  // namespace

// Tag words of a request without a completion ring, or of a null request, name ring 0.
ULONG nand_request_ring(const velkor_request* request) {
    return request != nullptr && request->completion_ring != nullptr ? request->completion_ring->index : 0;
}

void nand_command_cycle(nand_dev* channel, ULONG bank, USHORT opcodes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Low byte first: opcodes 0x3000 sends 0x00, then 0x30.
    port_byte(channel, bank, opcodes & 0xFF);
    port_byte(channel, bank, opcodes >> 8);
}

ULONG nand_row_address(nand_dev* channel, USHORT eb, ULONG bank, ULONG page, ULONG plane) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    // Blocks of the planes interleave: eb 5, first_block_offset 2, two planes, plane 1 gives (5 +
    // 2) x 2 + 1 = 15.
    ULONG block = ((ULONG)eb + g.first_block_offset) * planes_of(channel) + plane;
    if (g.remap_block != nullptr) {
        // The optional remap hook sees the bank and the plane-interleaved block, before the page
        // is combined in.
        block = g.remap_block(channel, bank, block);
    }
    ULONG width = g.page_bits + g.block_bits;
    ULONG mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    // Block above page_bits, page shifted down by column_shift, clipped to page_bits + block_bits
    // bits: page_bits 8, block 15, page 4, shift 0 gives 0xF04.
    ULONG row = ((block << g.page_bits) | (page >> g.column_shift)) & mask;
    // The LUN bit is added after masking, so it may sit above the masked width.
    if (bank >= g.lun_boundary) {
        row |= g.lun_bit;
    }
    return row;
}

void nand_address_cycles(nand_dev* channel, ULONG bank, ULONG row_address) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG i = 0; i < 3; i++) {
        // port_byte keeps only the low 8 bits of each shift, so bits above 23 never go out:
        // 0x0A0F04 sends 0x04, 0x0F, 0x0A.
        port_byte(channel, bank, row_address >> (8 * i));
    }
}

void nand_lane_address_cycles(nand_dev* channel, ULONG lanes, ULONG row_address) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG lane = 0; lane < lanes && lane < max_lanes; lane++) {
        for (ULONG i = 0; i < 3; i++) {
            // Each lane has three consecutive registers, e.g. lane 0 at 448/452/456 and lane 1 at
            // 460/464/468. These bytes are not replicated across byte lanes, unlike the bank-port
            // cycles.
            hw_cmds_append_nand(channel, row_address >> (8 * i) & 0xFF, 4 * (3 * lane + 112 + i));
        }
    }
}

void nand_command_address_command(nand_dev* channel, ULONG bank, USHORT first, ULONG row_address, USHORT second) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_command_cycle(channel, bank, first);
    nand_address_cycles(channel, bank, row_address);
    nand_command_cycle(channel, bank, second);
}

void nand_sequence_header(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds& ring = channel->ring;
    // Zero slots counts as one, which keeps sequence_slot at 0 and avoids a modulo by zero.
    ULONG slots = channel->geometry.sequence_slots != 0 ? channel->geometry.sequence_slots : 1;
    // The slot advances before use and wraps: with 4 slots, a previous slot of 3 becomes 0. It is
    // placed at bit 28 of the header.
    ring.sequence_slot = (UCHAR)((ring.sequence_slot + 1) % slots);
    // The header's ring index is kept so that nand_sequence_end can count the sequence's entries
    // and patch the header in place.
    ring.sequence_start = hw_cmds_append_nand(channel, (ULONG)ring.sequence_slot << 28 | STEP_HEADER, NAND_STEP);
    hw_cmds_append_nand(channel,
                        nand_tag_word(nand_request_ring(request), request->pool_index, TAG_SEQUENCE) | TAG_SEQUENCE_FLAG,
                        NAND_SEQUENCE_TARGET);
    request->sequence_open = 1;
    // nand_page_read counts each read-buffer run word it appends here, starting from zero for each
    // new sequence.
    request->sequence_runs = 0;
}

void nand_status_step(nand_dev* channel, velkor_request* request, ULONG step) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if ((step & STEP_STATUS) != 0) {
        hw_cmds_append_nand(channel, nand_tag_word(nand_request_ring(request), request->pool_index, TAG_STATUS),
                            NAND_STATUS_TAG);
        // Each status step owes exactly one bank word, counted atomically on the request; the tag
        // word goes out before the step it identifies.
        InterlockedIncrement(&request->pending_bank);
    }
    hw_cmds_append_nand(channel, step, NAND_STEP);
}

void nand_sequence_end(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds& ring = channel->ring;
    // The end entry is appended first so that its own index counts in the length.
    ULONG end = hw_cmds_append_nand(channel, 0, NAND_SEQUENCE_END);
    if (ring.sequence_start != HW_NO_INDEX) {
        // Inclusive count from header to end across the wrap: with size 256, start 250 and end 10,
        // (11 - 250 + 256) & 255 = 17 entries.
        ULONG entries = (end + 1 - ring.sequence_start + ring.size) & ring.mask;
        if (entries >= SEQUENCE_LONG_ENTRIES) {
            ring.entries[ring.sequence_start].value &= ~STEP_LONG_SEQUENCE;
        }
        // Without this reset, a second end with no new header would patch an old header again.
        ring.sequence_start = HW_NO_INDEX;
    }
    // The request may be null; the ring's framing is closed either way.
    if (request != nullptr) {
        request->sequence_open = 0;
    }
}

ULONG nand_lane_mask(nand_dev* channel, USHORT eb, ULONG bank, ULONG64 flags) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if ((flags & REQ_ALL_LANES) != 0) {
        return all_lanes(channel);
    }
    // The block's recorded lanes are clipped to the lanes the channel has.
    return ebinfo_lane_mask(channel, eb, bank) & all_lanes(channel);
}

LONG nand_rebuilt_lane(nand_dev* channel, const velkor_request* request, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Lane tables are looked up only for banks 0 to 7; any other bank leaves no lane out.
    if (bank >= 8) {
        return -1;
    }
    // During recovery, a recorded suspect lane takes precedence even over REQ_ALL_LANES.
    if ((request->flags & REQ_SUSPECT_PADS) != 0 && request->suspect_lanes[bank] >= 0) {
        return request->suspect_lanes[bank];
    }
    const nand_geometry& g = channel->geometry;
    // A read of every lane, or banks without spare pads (total_pads <= data_pads), rebuild
    // nothing.
    if ((request->flags & REQ_ALL_LANES) != 0 || g.total_pads <= g.data_pads) {
        return -1;
    }
    return ebinfo_failed_lane(channel, eb, bank);
}

ULONG nand_read_lane_mask(nand_dev* channel, const velkor_request* request, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG lanes = nand_lane_mask(channel, eb, bank, request->flags);
    // Reads the lane nand_page_read stored for this bank; values outside 0 to 31 remove nothing.
    // For example, lane 3 out of mask 0xFF gives 0xF7.
    LONG left_out = bank < 8 ? request->rebuilt_lanes[bank] : -1;
    if (left_out >= 0 && left_out < 32) {
        lanes &= ~(1u << left_out);
    }
    return lanes;
}

void nand_erase_program(nand_dev* channel, velkor_request* request, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    ULONG mode = g.erase_mode;
    // Per-lane addressing (mode 2) is only possible for the two lanes with registers; otherwise
    // multi-plane channels fall back to mode 1 and the rest to mode 0.
    if (mode == 2 && lanes_of(channel) > lane_address_lanes) {
        mode = planes_of(channel) > 1 ? 1 : 0;
    }
    for (ULONG bank = 0; bank < g.banks && bank < max_banks; bank++) {
        // A pending deferred start of the bank must precede its erase cycles.
        nand_deferred_program_start(channel, bank);
        ULONG lanes = nand_lane_mask(channel, eb, bank, request->flags);
        ULONG first = nand_row_address(channel, eb, bank, 0, 0);
        // Mode 0: a single plane-0 address, one lane mask, and a single-address erase step.
        if (mode == 0) {
            nand_address_cycles(channel, bank, first);
            hw_cmds_append_nand(channel, lanes, NAND_LANE_MASK);
            nand_status_step(channel, request, bank << 28 | STEP_ERASE_ONE);
            continue;
        }
        if (mode == 1) {
            nand_address_cycles(channel, bank, first);
            nand_address_cycles(channel, bank, nand_row_address(channel, eb, bank, 0, 1));
        } else {
            // Mode 2 sends plane 0's row to each lane's own registers instead of the bank port.
            nand_lane_address_cycles(channel, lanes_of(channel), first);
        }
        hw_cmds_append_nand(channel, lanes, NAND_LANE_MASK);
        hw_cmds_append_nand(channel, lanes, NAND_LANE_MASK_2);
        // The bank number goes into bits 28 and up, so each bank adds one pending bank word to the
        // request.
        nand_status_step(channel, request, bank << 28 | STEP_ERASE_PLANES);
    }
}

void nand_deferred_program_start(nand_dev* channel, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Runs only while the bank is armed, and clears the flag at the end, so each arming yields one
    // start.
    if (bank >= max_banks || channel->pending_program_start[bank] == 0) {
        return;
    }
    const nand_part_commands& part = channel->geometry.part;
    hw_cmds_append_nand(channel, all_lanes(channel), NAND_LANE_MASK);
    hw_cmds_append_nand(channel, part.program_param_a, NAND_PROGRAM_PARAM_A);
    hw_cmds_append_nand(channel, part.program_param_b, NAND_PROGRAM_PARAM_B);
    // Parts with the zero-row option get three zero address bytes, preceded by a zero command pair
    // when the pair option is also set.
    if ((part.program_flags & NAND_PROGRAM_ZERO_ROW) != 0) {
        if ((part.program_flags & NAND_PROGRAM_ZERO_PAIR) != 0) {
            nand_command_cycle(channel, bank, 0);
        }
        nand_address_cycles(channel, bank, 0);
    }
    hw_cmds_append_nand(channel, bank << 28 | STEP_PROGRAM_START, NAND_STEP);
    channel->pending_program_start[bank] = 0;
}

void nand_program_budget(nand_dev* channel, USHORT eb, ULONG bank, ULONG out[2]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    const nand_part_commands& part = g.part;
    // Zero units or groups count as one, which avoids division by zero.
    ULONG per_unit = part.pages_per_budget_unit != 0 ? part.pages_per_budget_unit : 1;
    ULONG group = part.budget_group != 0 ? part.budget_group : 1;
    ULONG sum = 0;
    // Always two output slots; on a single-plane channel out[1] stays 0.
    for (ULONG plane = 0; plane < 2; plane++) {
        out[plane] = 0;
        if (plane >= planes_of(channel)) {
            continue;
        }
        ULONG count = ebinfo_base_page_count(channel, eb, bank, plane);
        sum += count;
        // Whole budget units, rounded up to whole groups of them.
        ULONG units = (count + per_unit - 1) / per_unit;
        // For a count of 100, per_unit 16, group 4 and budget_unit 8: 7 units, rounded up to 2
        // groups, gives 2 x 8 x 4 = 64.
        out[plane] = (units + group - 1) / group * part.budget_unit * group;
    }
    ULONG unit = g.column_unit != 0 ? g.column_unit : 1;
    // The planes' summed raw count, truncated to column units.
    hw_cmds_append_nand(channel, sum / unit, NAND_BUDGET);
    hw_cmds_append_nand(channel, part.program_param_a, NAND_PROGRAM_PARAM_A);
    hw_cmds_append_nand(channel, part.program_param_b, NAND_PROGRAM_PARAM_B);
}

void nand_row_program(nand_dev* channel, flush_record* record) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    eb_place place;
    // Row 0 is used when the record's media offset does not locate.
    ULONG row = eb_locate(channel, record->eb, record->media_offset, &place) ? (ULONG)place.row : 0;
    // The write-side runs cover the record's full capacity from the start of the bank's segment,
    // ahead of the budget and address cycles.
    nand_randomizer_runs(channel, record->eb, record->bank, row, 0, record->capacity, NAND_WRITE_RUN);
    ULONG budget[2];
    nand_program_budget(channel, record->eb, record->bank, budget);
    row_addresses(channel, record->eb, record->bank, row);
    hw_cmds_append_nand(channel, nand_tag_word(1, record->index, TAG_FLUSH), NAND_FLUSH_TAG);
    // Bank in bits 28 and up, low 4 bits of the part's code, and bit 4 set.
    hw_cmds_append_nand(channel, record->bank << 28 | (g.part.row_marker_code & 15) | 16, NAND_ROW_MARKER);
}

void nand_program_start(nand_dev* channel, flush_record* record) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The deferred start writes all lanes to register 72 first; the block's own mask (flags 0)
    // then overwrites it for this row.
    nand_deferred_program_start(channel, record->bank);
    // The row takes the lanes of register 72 when it is armed.
    hw_cmds_append_nand(channel, nand_lane_mask(channel, record->eb, record->bank, 0), NAND_LANE_MASK);
    hw_cmds_append_nand(channel, PROGRAM_GO_VALUE, NAND_PROGRAM_GO);
}

void nand_page_read(nand_dev* channel, velkor_request* request, USHORT eb, ULONG bank, ULONG row, ULONG stream_bytes,
                    ULONG pieces) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    const nand_part_commands& part = g.part;
    row_addresses(channel, eb, bank, row);
    if (bank < 8) {
        // Stored before nand_read_lane_mask reads it back just below, so the recorded lane and the
        // lane left out always match.
        request->rebuilt_lanes[bank] = nand_rebuilt_lane(channel, request, eb, bank);
    }
    ULONG lanes = nand_read_lane_mask(channel, request, eb, bank);
    hw_cmds_append_nand(channel, lanes, NAND_LANE_MASK);
    // Read-level words sit between the lane mask and the page-read step.
    nand_read_levels(channel, request, bank, lanes);
    ULONG mode = 0;
    // The request's mode 8 takes precedence over the part's alternate mode 9; otherwise the mode
    // is 0.
    if ((request->flags & REQ_READ_MODE_8) != 0) {
        mode = 8;
    } else if ((part.read_options & NAND_READ_ALTERNATE) != 0) {
        mode = 9;
    }
    // Operation 3 on bank 2 with mode 0 gives (3 | 1 << 24 | 0x10000) << 5 = 0x20200060, which
    // puts the bank at bit 28.
    ULONG step = ((part.read_operation & 31) | (bank & 7) << 23 | 0x10000) << 5 | mode;
    bool single_plane = planes_of(channel) == 1;
    if ((part.read_options & NAND_READ_SINGLE_PLANE_OPTION) != 0 && (request->flags & REQ_MULTI_PLANE_READ) == 0 &&
        single_plane) {
        step |= STEP_LONG_SEQUENCE;
    }
    hw_cmds_append_nand(channel, step, NAND_STEP);
    nand_randomizer_runs(channel, eb, bank, row, 0, stream_bytes, NAND_READ_RUN);
    // The randomizer runs above are appended even when no run words follow.
    if (g.run_words_off != 0 || pieces == 0) {
        return;
    }
    ULONG unit = g.column_unit != 0 ? g.column_unit : 1;
    // Units per piece minus one, shifted by 8, with bit 4 set. Division truncates: 4096 bytes,
    // unit 512 and 2 pieces give 3 << 8 | 16 = 0x310.
    ULONG word = ((stream_bytes / unit) / pieces - 1) << 8 | 16;
    // Bit 16 also says "read levels overridden": statistics are wanted only where a buffer takes
    // them.
    bool stats = (request->flags & REQ_STATS_17) != 0 ||
                 ((request->flags & REQ_STATS_16) != 0 && request->sample_buffer != nullptr);
    if (stats) {
        word |= RUN_WORD_STATS;
    }
    for (ULONG i = 0; i < pieces; i++) {
        if (stats) {
            // Each run word that asks for statistics owes one statistics record, counted
            // atomically.
            InterlockedIncrement(&request->pending_stats);
        }
        hw_cmds_append_nand(channel, word, NAND_RUN_WORD);
        request->sequence_runs++;
    }
}

void nand_sample_read(nand_dev* channel, velkor_request* request, USHORT eb, ULONG bank, ULONG row, ULONG length) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    ULONG planes = nand_sample_planes(channel, request);
    for (ULONG plane = 0; plane < planes_of(channel); plane++) {
        // Only the planes in the mask get address cycles, from the lowest plane up.
        if ((planes >> plane & 1) != 0) {
            nand_address_cycles(channel, bank, nand_row_address(channel, eb, bank, row, plane));
        }
    }
    ULONG lanes = nand_lane_mask(channel, eb, bank, request->flags);
    hw_cmds_append_nand(channel, lanes, NAND_LANE_MASK);
    // A sample at chosen levels (the pad health pass) carries its read-threshold words.
    nand_read_levels(channel, request, bank, lanes);
    // Same layout as the page-read step, but with no mode bits.
    hw_cmds_append_nand(channel, ((g.part.sample_operation & 31) | (bank & 7) << 23 | 0x10000) << 5, NAND_STEP);
    if (g.randomizer_off != 0) {
        return;
    }
    ULONG unit = g.randomizer_unit != 0 ? g.randomizer_unit : 1;
    ULONG run = eb_seed(channel, eb) != 0 ? length / unit
                                          : (ULONG)randomizer_table_value(0) << 16 | (length / unit & 0xFFFF);
    hw_cmds_append_nand(channel, run & 0x7FFFFFFFu, NAND_READ_RUN);
}

ULONG nand_sample_planes(const nand_dev* channel, const velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Two planes give 3.
    ULONG all = (1u << planes_of(channel)) - 1;
    // Only sample-pads requests name planes; a mask clipped to zero falls back to every plane.
    ULONG named = request->type == REQUEST_SAMPLE_PADS ? request->params.sample.plane_mask & all : 0;
    return named != 0 ? named : all;
}

ULONG nand_stats_base(nand_dev* channel, const velkor_request* request, ULONG bank, ULONG pads) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG plane = 0;
    if (request->type == REQUEST_SAMPLE_PADS) {
        // The lowest plane the sample reads.
        plane = (ULONG)__builtin_ctz(nand_sample_planes(channel, request));
    } else if (planes_of(channel) > 1) {
        // The plane the request's first byte lies on in its segment.
        media_address address;
        request_media_address(&address, request);
        eb_place place;
        if (eb_locate(channel, address.eb, address.offset, &place) &&
            place.in_pad >= ebinfo_first_plane_capacity(channel, address.eb, bank)) {
            plane = 1;
        }
    }
    // Two planes, bank 3, plane 1 and 16 pads give (6 + 1) x 16 = 112.
    return (planes_of(channel) * bank + plane) * pads;
}

void nand_read_levels(nand_dev* channel, const velkor_request* request, ULONG bank, ULONG lanes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if ((request->flags & REQ_READ_LEVELS) == 0 || bank >= 8) {
        return;
    }
    if ((request->pad_level_banks >> bank & 1) == 0) {
        // An all-ones override means the bank has no word to send.
        if (request->readlevel_override[bank] != 0xFFFFFFFFu) {
            hw_cmds_append_nand(channel, request->readlevel_override[bank], NAND_READ_LEVEL);
        }
        return;
    }
    const CHAR* levels = request->pad_levels[bank];
    // The lanes of `rest` at the level of its first lane.
    auto same_level = [levels](ULONG rest) {
        // Callers pass a nonzero `rest`, since ctz of 0 is undefined.
        CHAR level = levels[__builtin_ctz(rest)];
        ULONG group = 0;
        for (ULONG lane = 0; lane < 32; lane++) {
            if ((rest >> lane & 1) != 0 && levels[lane] == level) {
                group |= 1u << lane;
            }
        }
        return group;
    };
    // The level most lanes share goes out for every lane, so that a read whose lanes agree (the
    // usual one) writes one word.
    ULONG common = 0;
    for (ULONG rest = lanes; rest != 0;) {
        ULONG group = same_level(rest);
        // The strict comparison keeps the earlier group on a tie. For lanes 0 to 3 at levels a, b,
        // b, a, the groups are {0,3} then {1,2}, so common = {0,3}.
        if (__builtin_popcount(group) > __builtin_popcount(common)) {
            common = group;
        }
        rest &= ~group;
    }
    // This happens only when `lanes` is 0.
    if (common == 0) {
        return;
    }
    ULONG word = eb_read_level_word(channel, levels[__builtin_ctz(common)]);
    if (word == 0xFFFFFFFFu) {
        return;  // the channel has no read levels
    }
    hw_cmds_append_nand(channel, word, NAND_READ_LEVEL);
    // Each remaining level group sends its lane mask first, then its word.
    for (ULONG rest = lanes & ~common; rest != 0;) {
        ULONG group = same_level(rest);
        hw_cmds_append_nand(channel, group, NAND_READ_LEVEL_LANES);
        hw_cmds_append_nand(channel, eb_read_level_word(channel, levels[__builtin_ctz(group)]), NAND_READ_LEVEL);
        rest &= ~group;
    }
}

USHORT randomizer_table_value(ULONG index) {
    kpav_run_once(&start_table_once, build_start_table);
    // Any index is valid because it wraps at the period.
    return start_table[index % RANDOMIZER_PERIOD];
}

ULONG64 nand_segment_media_address(nand_dev* channel, USHORT eb, ULONG bank, ULONG row) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Row 2 with row capacity 1000, at bank 2 behind two banks of 100, gives 2200.
    ULONG64 address = (ULONG64)row * eb_row_capacity(channel, eb);
    for (ULONG b = 0; b < bank; b++) {
        address += eb_pad_capacity(channel, eb, b);
    }
    return address;
}

void nand_randomizer_runs(nand_dev* channel, USHORT eb, ULONG bank, ULONG row, ULONG offset, ULONG length,
                          ULONG reg) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const nand_geometry& g = channel->geometry;
    if (g.randomizer_off != 0 || length == 0) {
        return;
    }
    ULONG unit = g.randomizer_unit != 0 ? g.randomizer_unit : 1;
    USHORT seed = eb_seed(channel, eb);
    // With a nonzero seed, bank 0's segment starts with plain_units + 1 units of plain data, e.g.
    // 1 and 512 give 1024 bytes.
    ULONG plain_end = (g.plain_units + 1) * unit;
    if (seed != 0 && bank == 0 && offset < plain_end) {
        ULONG plain = plain_end - offset < length ? plain_end - offset : length;
        // The plain part is clipped to `length` and sent as a bare, truncated unit count with no
        // table value.
        hw_cmds_append_nand(channel, plain / unit, reg);
        offset += plain;
        length -= plain;
    }
    if (length == 0) {
        return;
    }
    ULONG64 media = nand_segment_media_address(channel, eb, bank, row) + offset;
    // The table position advances 8 per byte of media address, offset by the seed: seed 5 at byte
    // 10 gives index 85.
    ULONG index = (ULONG)((seed + media * 8) % RANDOMIZER_PERIOD);
    // The length is rounded up to whole units and kept to 16 bits, below the table value.
    ULONG run = (ULONG)randomizer_table_value(index) << 16 | ((length + unit - 1) / unit & 0xFFFF);
    if (seed != 0) {
        // Bit 31 marks a run of a seeded block.
        run |= 0x80000000u;
    }
    hw_cmds_append_nand(channel, run, reg);
}
