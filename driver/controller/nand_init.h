// The NAND controller's initialisation: the card's NAND side brought up inside the channel's
// set-up (and again when the channel is re-initialised). It checks the board's power-good word,
// programs the controller's fixed registers, reads the capability words and the pad and bank
// geometry, resets every bank and reads the identification of every pad, votes for the card's
// NAND identity, checks it all against the manufacturing data, applies the SNI calibration, sets
// the part up (its interface timing, microcode and bank interfaces), chooses the bank count, the
// packet and ECC geometry and the block range, sets up the read levels and the equalization
// registers, and records the power-cut flush. It fills the channel's NAND interface, its
// geometry (nand_geometry) and what it read and decided (nand_dev::nandc).
//
// Results: 0, or a negative code the start-up checks turn into a reason of minimal mode: -4096
// (hardware, identity or manufacturing data), -1024 (a part the table lacks), -65536 (calibration
// missing), -4 (two-plane mode), the microcode's and ECC's results, -22 and -2 (unsupported
// firmware). Every failure after the power-cut flush report takes one register dump, but for the
// pad count over the driver's limit and the NAND clock not locked. A failure leaves nothing
// allocated behind: the initialisation is a table of steps, undone from the one that failed.
//
// PASSIVE_LEVEL; single-threaded with the channel not started or quiesced.
#pragma once

#include "driver/platform/os.h"

struct nand_dev;
struct card_mid;
struct store_geometry;

// ---- Interface

int nand_controller_init(nand_dev* channel);
// Frees what the last initialisation holds (its read levels). Safe after a failed one or none.
void nand_controller_free(nand_dev* channel);
// The erase-block information for the geometry the initialisation found: the store's geometry,
// every block reset to all its pads, and the erase-block map's record. 0 or a negative errno.
int nand_ebinfo_init(nand_dev* channel);
// The store's geometry of the card as the initialisation found it.
void nand_store_geometry(const nand_dev* channel, store_geometry* out);

// ---- Its parts (also for tests)

constexpr ULONG NAND_SCAN_BANKS = 8;
constexpr ULONG NAND_SCAN_PADS = 32;
constexpr ULONG NAND_ID_BYTES = 8;

// One bank of the bank scan.
struct nand_bank_record {
    ULONG answered;  // pads whose die answered
    ULONG usable;    // of those, the pads not write-protected
    ULONG matching;  // pads whose ID agrees with the bank's canonical pad
    LONG canonical;  // the bank's canonical pad, -1 when none
    UCHAR id[NAND_ID_BYTES][NAND_SCAN_PADS];  // row k: ID byte k of pads 0 to 31
};

// The bank scan: a scratch record of the bank initialisation.
struct nand_bank_scan {
    ULONG scan_banks;         // the physical banks to scan
    ULONG answered_banks;     // banks with a pad that answered
    ULONG reset_banks;        // banks whose reset completed
    ULONG present;            // pads that answered in any bank
    ULONG write_protected;    // pads write-protected in any bank
    ULONG matching;           // the banks' matching masks ORed
    ULONG banks_initialised;  // the highest answering bank + 1
    ULONG pads_initialised;   // the highest answering pad + 1
    LONG canonical;           // the card's canonical pad, -1 when none
    LONG canonical_bank;
    UCHAR nand_id[NAND_ID_BYTES];
    nand_bank_record banks[NAND_SCAN_BANKS];
};

// The bank's canonical pad among its first `n` pads: the first candidate p (p + 4 < n, answered
// and usable) whose identification at least four later such pads share in their first five
// bytes; -1 when none.
LONG nand_bank_canonical(const nand_bank_record* bank, ULONG n);
// Allocates the scan, resets and identifies the banks and checks what they said: 0 with the
// bank count, -12 ("%s: Inadequate memory.\n") or -4096 (no bank, a gap among the banks, no pad,
// write-protected pads, no canonical pad, an identity the manufacturing data contradicts).
int nand_banks_init(nand_dev* channel, ULONG* out_banks);
// Resets each bank to scan (its marker awaited 50 ms), reads every pad's identification and
// status and votes per bank.
void nand_banks_reset_identify(nand_dev* channel, nand_bank_scan* scan);
// Marks in the channel's mismatch map every pad of the first `banks` banks whose first five ID
// bytes are not the card's.
void nand_mark_pad_mismatches(nand_dev* channel, const nand_bank_scan* scan, ULONG banks);
// The ECC configuration and the packet registers and reserve figures: 0 or the ECC's error.
int nand_set_packet_geometry(nand_dev* channel);
// The manufacturing data's block range against the part's blocks: 0 with the range kept, or -22
// ("%s: Block range base too high (%u > %u)\n", "%s: Block range num %u less than minimum
// (%u)\n").
int nand_block_range_check(nand_dev* channel, const card_mid* mid);
// The power-cut flush: level 0 none, 1 supported and enabled while the capacitor's code is in
// 20928..27136, 2 supported and enabled ("%s: Powercut flush: %s and %s.\n"; the line says
// "Enabled" only when the channel's start will also arm the flush: controller_flush_writes).
void powercut_flush_report(nand_dev* channel);
