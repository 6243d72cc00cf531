/*
 * Turns fault text into Fault records and keeps the list the card queries. parse looks the name up
 * in a fixed table of kinds, then splits the parameter text on whitespace. Each token becomes a
 * bare flag, a use count, a list, a word or a number. Lookups take a name and a FaultSite and scan
 * in the order faults were added, so the first match wins for find, take and take_if. find and
 * find_all leave counts alone; the take methods use one use from each fault they return and erase
 * a fault when its count reaches zero, so a fault with times -1 stays.
 */
#include "sim/card/fault_plan.h"

#include <sstream>
#include <stdexcept>

namespace sim::card {
namespace {

// `keys` are the parameters a kind accepts besides times (op is accepted for every kind).
// `signed_keys` names those among them whose numbers are parsed with an optional minus sign.
struct fault_kind {
    const char* name;
    std::set<std::string> keys;  // besides `times`
    std::set<std::string> signed_keys = {};  // of `keys`: numbers that may be negative
};

// The keys whose value is a word ("kind=fatal", "set=a", "op=read"); every other key takes a
// number or a list.
const std::set<std::string> word_keys = {"kind", "set", "op"};

// Every fault the card knows and the parameters it takes.
const fault_kind kinds[] = {
    {"event", {"word", "record", "ring", "no_terminator", "bad_terminator"}},
    {"record_truncate", {"kind", "wrong_word"}},
    {"readback", {"len", "tag", "payload"}},
    {"program_fail", {"eb", "bank", "row", "plane", "lane", "status"}},
    {"erase_fail", {"eb", "bank", "plane", "lane", "status"}},
    {"pad_fatal", {"bank"}},
    {"lane_dead", {"bank", "lane"}},
    {"read_uncorrectable", {"eb", "bank", "row", "lane", "event"}},
    {"read_weak", {"eb", "bank", "row", "lane"}},
    {"magic_corrupt", {"eb", "bank", "row", "packet"}},
    {"decode_error", {"eb", "bank", "row"}},
    {"read_level_drift", {"eb", "bank", "lane", "level", "window", "bits"}, {"level"}},
    {"pad_wear", {"eb", "bank", "lane", "rate"}},
    {"stats", {"first", "second"}},
    {"stop_answering", {}},
    {"hold_doorbells", {"n"}},
    {"credit_unreadable", {}},
    {"bus_lost", {"after_reads"}},
    {"media_full", {"after_bytes", "error"}},
    {"hw_lock", {"never", "busy"}},
    {"incomplete_reset", {}},
    {"engine_stuck", {"engine", "bits"}},
    {"drop_marker", {"bank"}},
    {"drop_readback", {"bank"}},
    {"feature_stuck", {"bank", "lane", "value"}},
    {"drop_interrupt", {"ring"}},
    {"delay_report", {"kind", "index", "ms"}},
    {"swap_flush", {}},
    {"dcm_unlock", {}},
    {"parity", {"event", "detail"}},
    {"poison", {}},
    {"bar_lost", {}},
    {"upset", {"kind", "detail"}},
    {"pcie_link", {"detail"}},
    {"histogram", {"record"}},
    {"record102", {"record"}},
    {"intr_status", {"value"}},
    {"power_cut", {"after_packets", "after_programs", "after_entries", "now"}},
    {"holdup", {"present", "absent", "failed"}},
    {"torn_program", {"torn", "erased", "complete"}},
    {"stray_dma_event", {"event"}},
    // The management processor's (ControllerBar::inject).
    {"pmp_dead", {}},
    {"pmp_silent_until_attention", {"n"}},
    {"pmp_refuse_address", {}},
    {"pmp_ignore", {"command"}},
    {"pmp_node_silent", {"node"}},
    {"pmp_wrong_sequence", {}},
    {"pmp_wrong_source", {}},
    {"pmp_corrupt", {"kind"}},
    {"pmp_data_len_overflow", {}},
    {"pmp_short_payload", {}},
    {"pmp_address_len9", {}},
    {"pmp_babble", {"n", "endless"}},
    {"pmp_tx_full", {}},
    {"pmp_tx_stall", {}},
    {"pmp_latency", {"us"}},
    {"pmp_kv_absent", {"node", "key"}},
    {"pmp_mid_section", {"node", "key", "section"}},
    {"pmp_samples_bytes", {"node", "set", "bytes"}},
    {"pmp_sensor", {"node", "set", "index", "value"}},
    {"pmp_power", {"node", "mw"}},
    {"heat", {"node", "set", "index", "to", "rate"}, {"to"}},
};

// A linear scan of the table; nullptr tells parse the name is unknown.
const fault_kind* kind_of(const std::string& name) {
    for (const fault_kind& k : kinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

// A whole number in decimal or 0x hex, nothing else (no sign, no blank, nothing after it), that
// fits 64 bits.
bool parse_number(const std::string& text, uint64_t* value) {
    // "0x" alone is not taken as hex because it is only two characters; it then fails the decimal
    // digit check. "0x1F" gives 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    // The digits are already checked, so stoull can only fail by overflow. For example, twenty
    // nines exceed 2^64-1 and are refused.
    try {
        *value = std::stoull(digits, nullptr, hex ? 16 : 10);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The same with an optional '-' in front, within what 64 bits hold signed (kept as its two's
// complement: Fault::get_signed reads it back).
bool parse_signed(const std::string& text, uint64_t* value) {
    // A lone "-" leaves an empty string, which parse_number refuses.
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    // A negative number may reach 2^63, so INT64_MIN is accepted. "-1" is stored as ~1+1 =
    // 0xFFFFFFFFFFFFFFFF.
    if (!parse_number(negative ? text.substr(1) : text, &magnitude) ||
        magnitude > (negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX)) {
        return false;
    }
    *value = negative ? ~magnitude + 1 : magnitude;
    return true;
}

}  // namespace

Fault FaultPlan::parse(const std::string& name, const std::string& parameters) {
    const fault_kind* kind = kind_of(name);
    if (kind == nullptr) {
        throw std::invalid_argument("unknown card fault: " + name);
    }
    Fault f;
    f.name = name;
    std::istringstream in(parameters);
    std::string token;
    while (in >> token) {
        size_t eq = token.find('=');
        std::string key = token.substr(0, eq);
        // The key is checked before the '=' is looked for, so bare flags must be known keys too,
        // as with no_terminator, endless or now.
        if (key != "times" && key != "op" && kind->keys.count(key) == 0) {
            throw std::invalid_argument("card fault " + name + " takes no parameter " + key);
        }
        if (eq == std::string::npos) {
            f.flags.insert(key);
            continue;
        }
        std::string value = token.substr(eq + 1);
        uint64_t number = 0;
        // times=0 and any non-number other than "always" are refused; -1 marks a permanent fault.
        if (key == "times") {
            if (value == "always") {
                f.times = -1;
            } else if (parse_number(value, &number) && number > 0) {
                f.times = (int64_t)number;
            } else {
                throw std::invalid_argument("card fault " + name + ": bad times=" + value);
            }
        } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
            std::istringstream items(value.substr(1, value.size() - 2));
            std::string item;
            while (std::getline(items, item, ',')) {
                if (!parse_number(item, &number)) {
                    throw std::invalid_argument("card fault " + name + ": bad list item " + item);
                }
                f.list.push_back((uint32_t)number);
            }
            f.flags.insert(key);
        } else if (word_keys.count(key) != 0) {
            // Words are kept as given, without checking their value.
            f.words[key] = value;
        } else if (kind->signed_keys.count(key) != 0 ? parse_signed(value, &number) : parse_number(value, &number)) {
            f.numbers[key] = number;
        } else {
            throw std::invalid_argument("card fault " + name + ": " + key + "=" + value + " is not a whole number" +
                                        (kind->signed_keys.count(key) != 0 ? "" : " from 0"));
        }
    }
    return f;
}

// Removes every fault of that name, whatever uses it has left.
void FaultPlan::clear(const std::string& name) {
    for (auto it = faults_.begin(); it != faults_.end();) {
        it = it->name == name ? faults_.erase(it) : std::next(it);
    }
}

bool FaultPlan::active(const std::string& name) const {
    for (const Fault& f : faults_) {
        if (f.name == name) {
            return true;
        }
    }
    return false;
}

// A coordinate agrees when the fault does not name it, when the site leaves it out (negative), or
// when the two are equal. Example: a fault with bank=1 matches a site with bank -1 or bank 1, but
// not bank 2.
bool FaultPlan::matches(const Fault& f, const FaultSite& site) {
    auto agrees = [&f](const char* key, int64_t value) {
        // has() looks only at `numbers`, so a match key given as a list or a bare flag never
        // narrows the match.
        return !f.has(key) || value < 0 || (int64_t)f.get(key, 0) == value;
    };
    if (!agrees("eb", site.eb) || !agrees("bank", site.bank) || !agrees("row", site.row) ||
        !agrees("plane", site.plane) || !agrees("ring", site.ring)) {
        return false;
    }
    auto op = f.words.find("op");
    // A site with an empty op matches any fault's op.
    return op == f.words.end() || site.op.empty() || op->second == site.op;
}

// The pointer refers into faults_, so an add, take or clear can leave it dangling.
const Fault* FaultPlan::find(const std::string& name, const FaultSite& site) const {
    for (const Fault& f : faults_) {
        if (f.name == name && matches(f, site)) {
            return &f;
        }
    }
    return nullptr;
}

std::vector<Fault> FaultPlan::find_all(const std::string& name, const FaultSite& site) const {
    std::vector<Fault> found;
    for (const Fault& f : faults_) {
        if (f.name == name && matches(f, site)) {
            found.push_back(f);
        }
    }
    return found;
}

// Each returned copy carries the count from before its use. A fault with times=-1 is never
// decremented, so it never reaches zero.
std::vector<Fault> FaultPlan::take_all(const std::string& name, const FaultSite& site) {
    std::vector<Fault> taken;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->name == name && matches(*it, site)) {
            taken.push_back(*it);
            // Example: with times=2, the first call leaves 1; the second call returns a copy
            // showing 1 and erases the fault.
            if (it->times > 0 && --it->times == 0) {
                it = faults_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return taken;
}

// Matches by the predicate alone; no FaultSite is checked.
std::optional<Fault> FaultPlan::take_if(const std::string& name, const std::function<bool(const Fault&)>& wanted) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->name == name && wanted(*it)) {
            Fault f = *it;
            if (it->times > 0 && --it->times == 0) {
                // The erased iterator is not used again because the function returns right away.
                faults_.erase(it);
            }
            return f;
        }
    }
    return std::nullopt;
}

std::optional<Fault> FaultPlan::take(const std::string& name, const FaultSite& site) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->name == name && matches(*it, site)) {
            Fault f = *it;
            if (it->times > 0 && --it->times == 0) {
                faults_.erase(it);
            }
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace sim::card
