/*
 * Simulates a network of PMP nodes answering host frames. handle resolves the destination, where
 * address {0} stands for the configured link node, and applies the silence, echo and ignore cases.
 * It answers command 0 with the node's address and passes every other query to command_data, which
 * builds the answer data from the node's config. Key-value writes are staged per node and key
 * until a frame with the commit flag stores them, while indicator writes and endurance reports are
 * kept per node for kv, indicators and endurance_reports to read back. answer_to builds each
 * command reply, and PmpConfig::healthy gives an adapter and a controller with default sensors and
 * MID values.
 */
#include "sim/card/pmp_network.h"

#include <algorithm>

namespace sim::card {
namespace {

// Size of a key-value value: a read of an absent key and a new staging buffer are this many 0xFF
// bytes, and staged write bytes at or past it are dropped.
constexpr size_t value_size = 1024;
// Cap on the bytes a query may ask for, so no answer carries more than 64 data bytes.
constexpr size_t data_max = 64;
// Length of a command 54 sensor descriptor; the byte layout is in descriptor().
constexpr size_t descriptor_size = 52;
// Length of the node record that command 1 answers with; the layout is in PmpNodeConfig::record.
constexpr size_t record_size = 39;
// Commands set as bits in the command 57 bitmap: the cases of command_data's switch plus command
// 0, which handle answers itself.
constexpr uint8_t served[] = {0, 1, 3, 7, 8, 9, 10, 34, 39, 43, 53, 54, 57};

// Little-endian: 0x12345678 goes out as 78 56 34 12.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back((uint8_t)(v >> (8 * i)));
    }
}

// Low word first, so the eight bytes are little-endian as a whole.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    put_u32(out, (uint32_t)v);
    put_u32(out, (uint32_t)(v >> 32));
}

// Payload bytes 4-7, little-endian; handle has already checked that the payload holds at least 8
// bytes.
uint32_t argument_of(const pmp::Frame& f) {
    return (uint32_t)f.payload[4] | (uint32_t)f.payload[5] << 8 | (uint32_t)f.payload[6] << 16 |
           (uint32_t)f.payload[7] << 24;
}

// A fault without the "node" flag applies to every node; with it, its list must equal the address
// byte for byte.
bool names_node(const Fault& f, const std::vector<uint8_t>& address) {
    return !f.flag("node") || std::vector<uint8_t>(f.list.begin(), f.list.end()) == address;
}

// Whether a fault of `name` for this node (and key, when given) is active.
bool applies(const FaultPlan& faults, const char* name, const std::vector<uint8_t>& node, int key = -1) {
    // A fault without "key" defaults to the asked key and so matches any key; key < 0 skips the
    // key test altogether.
    for (const Fault& f : faults.find_all(name)) {
        if (names_node(f, node) && (key < 0 || f.get("key", (uint64_t)key) == (uint64_t)key)) {
            return true;
        }
    }
    return false;
}

// Set "a", "b" or "fans" of a fault, as the command that reads it.
uint8_t set_command(const Fault& f) {
    auto it = f.words.find("set");
    std::string set = it != f.words.end() ? it->second : "a";
    // "b" maps to 8 and "fans" to 34; anything else, a missing word included, maps to 9, the same
    // commands samples() switches on.
    return set == "b" ? 8 : set == "fans" ? 34 : 9;
}

// Each sample is 5 bytes: an index byte, then its value as a little-endian u32. Command 34 lists
// the fans, 9 set_a and any other command set_b, so two sensors give 10 bytes.
std::vector<uint8_t> samples(const PmpNodeConfig& node, uint8_t command) {
    std::vector<uint8_t> out;
    auto add = [&out](size_t index, uint32_t value) {
        out.push_back((uint8_t)index);
        put_u32(out, value);
    };
    if (command == 34) {
        for (size_t i = 0; i < node.fans.size(); i++) {
            add(i, node.fans[i]);
        }
    } else {
        const std::vector<PmpSensor>& set = command == 9 ? node.set_a : node.set_b;
        for (size_t i = 0; i < set.size(); i++) {
            add(i, set[i].value);
        }
    }
    return out;
}

// Layout: index at 0, divisor at 1-2, name at 3 (at most 31 bytes, so byte 34 stays zero), units
// at 35 (at most 7, so byte 42 stays zero), excluded flag at 43, nominal at 44-47 little-endian,
// and zeros to byte 51.
std::vector<uint8_t> descriptor(const PmpSensor& s, size_t index) {
    std::vector<uint8_t> d(descriptor_size, 0);
    d[0] = (uint8_t)index;
    d[1] = (uint8_t)s.divisor;
    d[2] = (uint8_t)(s.divisor >> 8);
    std::copy_n(s.name.begin(), std::min<size_t>(s.name.size(), 31), d.begin() + 3);
    std::copy_n(s.units.begin(), std::min<size_t>(s.units.size(), 7), d.begin() + 35);
    d[43] = s.excluded ? 1 : 0;
    d[44] = (uint8_t)s.nominal;
    d[45] = (uint8_t)(s.nominal >> 8);
    d[46] = (uint8_t)(s.nominal >> 16);
    d[47] = (uint8_t)(s.nominal >> 24);
    return d;
}

// Breaks the check of section `index` of a MID value.
void break_section(std::vector<uint8_t>& value, uint64_t index) {
    // Sections follow one another: byte 0 must be 2, bytes 2-3 give a little-endian length, and
    // that many body bytes follow. Walking stops silently at another type byte, a length running
    // past the value, a length under 2, or an index past the last section.
    size_t at = 0;
    for (uint64_t i = 0; at + 4 <= value.size(); i++) {
        size_t length = (size_t)(value[at + 2] | value[at + 3] << 8);
        if (value[at] != 2 || at + 4 + length > value.size() || length < 2) {
            return;
        }
        if (i == index) {
            // Flips the body byte two before the section's end; length >= 2 keeps it inside the
            // body. A first section of length 10 gets byte 12 flipped, and the next section starts
            // at 14.
            value[at + 2 + length] ^= 0x5A;
            return;
        }
        at += 4 + length;
    }
}

// Reply to a command query: addresses swapped, header bytes 1 and 2 swapped, command (byte 0),
// sequence (byte 3) and argument (bytes 4-7) echoed, byte 1 set to 0x01, byte 2 the data length,
// then the data. The request must hold 8 payload bytes.
pmp::Frame answer_to(const pmp::Frame& request, const std::vector<uint8_t>& from, std::vector<uint8_t> data,
                     uint8_t header_flags = 0) {
    pmp::Frame f;
    f.destination = request.source;
    f.source = from;
    f.header[0] = header_flags;
    f.header[1] = request.header[2];
    f.header[2] = request.header[1];
    f.payload = {request.payload[0], 0x01, (uint8_t)data.size(), request.payload[3]};
    f.payload.insert(f.payload.end(), request.payload.begin() + 4, request.payload.begin() + 8);
    f.payload.insert(f.payload.end(), data.begin(), data.end());
    return f;
}

}  // namespace

// Layout: 1 at byte 0, kind, unit_count, flags little-endian at 3-6, unit_mask at 7, present_mask
// at 8, app_version from byte 9 and boot_version from byte 13, zeros elsewhere. Both versions must
// fit their slots.
std::vector<uint8_t> PmpNodeConfig::record() const {
    std::vector<uint8_t> r(record_size, 0);
    r[0] = 1;
    r[1] = kind;
    r[2] = unit_count;
    r[3] = (uint8_t)flags;
    r[4] = (uint8_t)(flags >> 8);
    r[5] = (uint8_t)(flags >> 16);
    r[6] = (uint8_t)(flags >> 24);
    r[7] = unit_mask;
    r[8] = present_mask;
    std::copy(app_version.begin(), app_version.end(), r.begin() + 9);
    std::copy(boot_version.begin(), boot_version.end(), r.begin() + 13);
    return r;
}

// First node whose address equals `address`, or nullptr. The pointer is into `nodes` and becomes
// invalid when that vector is changed.
PmpNodeConfig* PmpConfig::node(const std::vector<uint8_t>& address) {
    for (PmpNodeConfig& n : nodes) {
        if (n.address == address) {
            return &n;
        }
    }
    return nullptr;
}

// The adapter sits at {1} and the controller at {1, 1}. The adapter holds its MID under key 0; the
// controller holds its MID under key 0 and the unit's under key 1, all built from `identity`.
PmpConfig PmpConfig::healthy(const MidIdentity& identity) {
    PmpConfig c;
    PmpNodeConfig adapter;
    adapter.address = {1};
    adapter.kind = 2;
    adapter.unit_count = 1;
    adapter.flags = 0x000A6003;
    adapter.app_version = {2, 3, 1, 17};
    adapter.boot_version = {1, 0, 4, 2};
    adapter.ports = {1};
    adapter.set_a = {{"inlet", "C", 10, false, 0, 300}, {"outlet", "C", 10, false, 0, 380}};
    adapter.set_b = {{"12V", "V", 1000, false, 12000, 12100}, {"3V3", "V", 1000, false, 3300, 3300}};
    adapter.fans = {6000};
    adapter.power_mw = 18000;
    adapter.kv[0] = default_adapter_mid(identity).bytes();

    PmpNodeConfig controller;
    controller.address = {1, 1};
    controller.kind = 0;
    controller.unit_count = 2;
    controller.flags = 0x00000003;
    controller.unit_mask = 0x02;
    controller.present_mask = 0x0F;
    controller.app_version = {2, 3, 1, 17};
    controller.boot_version = {1, 0, 4, 2};
    controller.ports = {2};
    for (int i = 0; i < 4; i++) {
        controller.set_a.push_back({"nand" + std::to_string(i), "C", 10, false, 0, 450});
    }
    controller.set_b = {{"vccint", "V", 1000, false, 0, 1000}, {"vccaux", "V", 1000, false, 0, 1800}};
    controller.kv[0] = default_controller_mid(identity).bytes();
    controller.kv[1] = default_unit_mid(identity).bytes();

    c.nodes = {adapter, controller};
    return c;
}

std::vector<uint8_t> PmpNetwork::command_data(PmpNodeConfig& node, const pmp::Frame& request, FaultPlan& faults,
                                              const uint32_t counters[13], uint64_t now_us) {
    const std::vector<uint8_t>& p = request.payload;
    uint8_t command = p[0];
    // Bit 0 of payload byte 1 marks a request carrying data; byte 2 is then that data's length and
    // nothing is asked back.
    bool carries_data = (p[1] & 0x01) != 0;
    // A write asks 0 bytes; a query asks byte 2's count, capped at data_max.
    size_t asked = std::min<size_t>(carries_data ? 0 : p[2], data_max);
    uint32_t argument = argument_of(request);
    const uint8_t* data = p.data() + 8;
    // The data starts at byte 8, and its length is clamped to what the payload actually holds.
    size_t data_length = std::min<size_t>(p[2], p.size() - 8);
    // Up to `asked` bytes of `all` from `offset`, empty when the offset is at or past the end. A
    // 39-byte record asked for 64 gives 39 bytes; offset 32 asked for 16 gives 7.
    auto window = [asked](const std::vector<uint8_t>& all, size_t offset) {
        if (offset >= all.size()) {
            return std::vector<uint8_t>{};
        }
        size_t n = std::min(asked, all.size() - offset);
        return std::vector<uint8_t>(all.begin() + (long)offset, all.begin() + (long)(offset + n));
    };
    switch (command) {
        case 1: return window(node.record(), 0);
        case 3: {
            // Each port takes two bytes: its number, then a zero.
            std::vector<uint8_t> out;
            for (uint8_t port : node.ports) {
                out.push_back(port);
                out.push_back(0);
            }
            return window(out, 0);
        }
        case 7: {
            // The argument's top byte is the key and its low 24 bits the byte offset into the
            // value.
            uint8_t key = (uint8_t)(argument >> 24);
            size_t offset = argument & 0xFFFFFF;
            // A write goes into a staged copy per (node, key), seeded from the stored value or
            // 0xFF bytes. Bit 1 of payload byte 1 commits it, replacing the stored value and
            // ending the staging. The answer is empty either way.
            if (carries_data) {
                auto slot = std::make_pair(node.address, key);
                auto staged = staging_.find(slot);
                if (staged == staging_.end()) {
                    auto stored = node.kv.find(key);
                    staged = staging_.emplace(slot, stored != node.kv.end() ? stored->second
                                                                             : std::vector<uint8_t>(value_size, 0xFF))
                                 .first;
                }
                for (size_t i = 0; i < data_length && offset + i < value_size; i++) {
                    staged->second[offset + i] = data[i];
                }
                if ((p[1] & 0x02) != 0) {
                    node.kv[key] = staged->second;
                    staging_.erase(staged);
                }
                return {};
            }
            auto stored = node.kv.find(key);
            // A read of an absent key, or one hit by pmp_kv_absent, gives 0xFF bytes instead of
            // the stored value.
            bool absent = stored == node.kv.end() || applies(faults, "pmp_kv_absent", node.address, key);
            std::vector<uint8_t> value = absent ? std::vector<uint8_t>(value_size, 0xFF) : stored->second;
            // Each matching pmp_mid_section fault breaks one section of this copy only; the stored
            // value stays intact. A fault without "key" matches any key.
            for (const Fault& f : faults.find_all("pmp_mid_section")) {
                if (names_node(f, node.address) && f.get("key", key) == (uint64_t)key) {
                    break_section(value, f.get("section", 0));
                }
            }
            return window(value, offset);
        }
        case 8:
        case 9:
        case 34: {
            std::vector<uint8_t> all = samples(node, command);
            for (const Fault& f : faults.find_all("pmp_samples_bytes")) {
                if (names_node(f, node.address) && set_command(f) == command) {
                    // pmp_samples_bytes truncates or zero-pads the samples to "bytes", which
                    // defaults to 0 and so empties them. The argument is then a byte offset into
                    // what is left.
                    all.resize(f.get("bytes", 0), 0);
                }
            }
            return window(all, argument);
        }
        case 10:
            // An indicator write is keyed by node and argument and keeps the first data byte, its
            // time and a write count. A write without data changes nothing.
            if (carries_data && data_length >= 1) {
                PmpIndicator& i = indicators_[node.address][argument];
                i.setting = data[0];
                i.time_us = now_us;
                i.writes++;
            }
            return {};
        case 39: {
            std::vector<uint8_t> out;
            // 13 counters give 52 little-endian bytes, all of which fit within data_max.
            for (int i = 0; i < 13; i++) {
                put_u32(out, counters[i]);
            }
            return window(out, 0);
        }
        case 43:
            // A report is kept only when the node has the endurance flag and the request carries
            // data; the answer is empty either way.
            if ((node.flags & pmp_endurance) != 0 && carries_data) {
                endurance_[node.address].emplace_back(data, data + data_length);
            }
            return {};
        case 53: {
            if ((node.flags & pmp_power_monitor) == 0) {
                return {};
            }
            // The supply is the value of the first set_b sensor whose nominal is 12000 and whose
            // value is nonzero, else 12000. The current is power_mw * 1000 / supply, so 18000 at
            // 12000 gives 1500.
            uint32_t supply = 12000;
            for (const PmpSensor& s : node.set_b) {
                if (s.nominal == 12000 && s.value != 0) {
                    supply = s.value;
                    break;
                }
            }
            uint32_t current = (uint32_t)((uint64_t)node.power_mw * 1000 / supply);
            // 32 bytes: three u64s (10, 10 × supply, 10 × current), then the current twice as u32.
            std::vector<uint8_t> out;
            put_u64(out, 10);
            put_u64(out, 10ull * supply);
            put_u64(out, 10ull * current);
            put_u32(out, current);
            put_u32(out, current);
            return window(out, 0);
        }
        case 54: {
            // Bits 16-23 of the argument pick the sensor and bit 24 picks set_a over set_b; an
            // index past the set gives empty data.
            size_t index = (argument >> 16) & 0xFF;
            const std::vector<PmpSensor>& set = (argument & 1u << 24) != 0 ? node.set_a : node.set_b;
            return index < set.size() ? window(descriptor(set[index], index), 0) : std::vector<uint8_t>{};
        }
        case 57: {
            // A 256-bit bitmap with bit c % 8 of byte c / 8 set for each served command; 57 sets
            // bit 1 of byte 7.
            std::vector<uint8_t> out(32, 0);
            for (uint8_t c : served) {
                out[c / 8] |= (uint8_t)(1 << (c % 8));
            }
            return window(out, 0);
        }
        default:
            // Unknown commands, and command 0 with data, get an empty answer.
            return {};
    }
}

std::vector<pmp::Frame> PmpNetwork::handle(const pmp::Frame& request, FaultPlan& faults, const uint32_t counters[13],
                                           uint64_t now_us) {
    std::vector<uint8_t> to = request.destination;
    // {1, 0} (length 1, byte 0): the node at the other end of the host's link.
    bool to_link_node = to == std::vector<uint8_t>{0};
    if (to_link_node) {
        to = config_.link_node;
    }
    // An address no node has is counted in no_route_ and gets no frame.
    PmpNodeConfig* node = config_.node(to);
    if (node == nullptr) {
        no_route_++;
        return {};
    }
    // pmp_node_silent is looked up, not taken, so it keeps the node silent until cleared.
    if (applies(faults, "pmp_node_silent", node->address)) {
        return {};
    }
    // An echo comes back whole, with its addresses and header bytes 1 and 2 swapped.
    if (request.header[2] == 1) {  // echo
        pmp::Frame echo = request;
        echo.destination = request.source;
        echo.source = node->address;
        echo.header[1] = request.header[2];
        echo.header[2] = request.header[1];
        return {echo};
    }
    // Only header byte 2 equal to 3 with at least 8 payload bytes is answered; command_data and
    // answer_to both read bytes 0-7 unchecked.
    if (request.header[2] != 3 || request.payload.size() < 8) {
        return {};
    }
    uint8_t command = request.payload[0];
    // take_if uses up one pmp_ignore fault for this command; a fault without "command" matches any
    // command.
    if (faults.take_if("pmp_ignore", [command](const Fault& f) { return f.get("command", command) == command; })) {
        return {};
    }
    std::vector<pmp::Frame> out;
    // Command 0 with no data asks for an address. A node reached other than as the link node
    // answers with empty data, and a taken pmp_refuse_address answers with empty data and header
    // flag 0x02.
    if (command == 0 && (request.payload[1] & 0x01) == 0) {
        if (!to_link_node && node->address != config_.link_node) {
            out.push_back(answer_to(request, node->address, {}));
        } else if (faults.take("pmp_refuse_address")) {
            out.push_back(answer_to(request, node->address, {}, 0x02));
        } else {
            // The length byte counts the address and the host port: address {1} with host port 2
            // gives {2, 1, 2}.
            std::vector<uint8_t> data{(uint8_t)(node->address.size() + 1)};
            data.insert(data.end(), node->address.begin(), node->address.end());
            data.push_back(config_.host_port);
            if (faults.take("pmp_address_len9")) {
                data = {9, 1, 1, 1, 1, 1, 1, 1, 1, 2};
            }
            out.push_back(answer_to(request, node->address, data));
        }
        return out;
    }
    // Stray frames from the two faults below go out before the good answer; the length and
    // short-payload faults send a broken copy in its place.
    pmp::Frame good = answer_to(request, node->address, command_data(*node, request, faults, counters, now_us));
    // A stray answer carries other data (a late answer to an earlier query, another node's): a
    // client that took it would show them.
    auto other_data = [](pmp::Frame f) {
        // Flips every data byte past the 8-byte head, so a client that took the stray frame would
        // show other values.
        for (size_t i = 8; i < f.payload.size(); i++) f.payload[i] ^= 0xFF;
        return f;
    };
    if (faults.take("pmp_wrong_sequence")) {
        pmp::Frame wrong = other_data(good);
        // The stray frame carries the next sequence number, so a client matching on sequence must
        // drop it.
        wrong.payload[3]++;
        out.push_back(wrong);
    }
    if (faults.take("pmp_wrong_source")) {
        pmp::Frame wrong = other_data(good);
        // Changes the last address byte of the source, so only a client checking the source
        // rejects the frame.
        wrong.source.back() ^= 0x40;
        out.push_back(wrong);
    }
    if (faults.take("pmp_data_len_overflow")) {
        pmp::Frame bad = good;
        // The length byte claims 200 bytes whatever the data holds, and this frame replaces the
        // good one.
        bad.payload[2] = 200;
        out.push_back(bad);
        return out;
    }
    if (faults.take("pmp_short_payload")) {
        pmp::Frame bad = good;
        // Five bytes, fewer than the 8-byte command head, in place of the good frame.
        bad.payload.resize(5);
        out.push_back(bad);
        return out;
    }
    out.push_back(good);
    return out;
}

// Reads the configured value only; staged writes not yet committed are not seen. An unknown node
// or key gives an empty vector.
std::vector<uint8_t> PmpNetwork::kv(const std::vector<uint8_t>& node, uint8_t key) const {
    for (const PmpNodeConfig& n : config_.nodes) {
        if (n.address == node) {
            auto it = n.kv.find(key);
            return it != n.kv.end() ? it->second : std::vector<uint8_t>{};
        }
    }
    return {};
}

// An empty map for a node never written.
std::map<uint32_t, PmpIndicator> PmpNetwork::indicators(const std::vector<uint8_t>& node) const {
    auto it = indicators_.find(node);
    return it != indicators_.end() ? it->second : std::map<uint32_t, PmpIndicator>{};
}

// Reports in arrival order; empty for a node that sent none.
std::vector<std::vector<uint8_t>> PmpNetwork::endurance_reports(const std::vector<uint8_t>& node) const {
    auto it = endurance_.find(node);
    return it != endurance_.end() ? it->second : std::vector<std::vector<uint8_t>>{};
}

}  // namespace sim::card
