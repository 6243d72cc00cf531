// The recording stand-in SDK and the tables of export calls, both generated from the API
// description (generate.py --test-sources), and what they share with the test that runs them:
// every value crosses as the bits of its own width, so that an argument or a result cut short,
// widened with the wrong sign or swapped with another shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "zelt.h"

namespace recording {

// The bits of a value: a pointer's address, a number's own width unsigned, a float's pattern.
template <class T>
uint64_t bits(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        uint32_t pattern;
        std::memcpy(&pattern, &value, sizeof pattern);
        return pattern;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else {
        return static_cast<std::make_unsigned_t<T>>(value);
    }
}

template <class T>
T from_bits(uint64_t b) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(b));
    } else if constexpr (std::is_same_v<T, float>) {
        auto pattern = static_cast<uint32_t>(b);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return b != 0;
    } else {
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(b));
    }
}

// One call that reached a recording library.
struct call {
    const char* name;
    unsigned argc;
    uint64_t args[6];
    zelt_handle place_in;  // the handle in its handle place on entry (null without one)
};

// A recording library's record: what each of its entry points answers, and the calls it got.
// Every entry point records its call, stores `made` in its handle place (the new handle, the
// next cursor) whatever it answers, writes `error_code` and its own name into the error record,
// and returns `answer` as its result type.
struct record {
    uint64_t answer;
    zelt_handle made;
    uint64_t error_code;
    unsigned count;  // calls since the test last cleared it; the first ones are in `calls`
    call calls[4];
};

// The common path of the generated entry points (recording_sdk.cpp).
uint64_t enter(const char* name, std::initializer_list<uint64_t> args, zelt_handle* place, zelt_error_info* err);

// One export of a table: its description row and a call of it with arguments given as bits.
struct export_call {
    const char* name;
    const char* family;
    const char* ret;
    const char* args;
    uint64_t (*invoke)(const uint64_t* args);
};
// Every export the bridge forwards, and the compares.
extern const export_call export_calls[];
extern const size_t export_call_count;
// The attribute exports the bridge serves from its sdk objects.
extern const export_call served_calls[];
extern const size_t served_call_count;

}  // namespace recording

#define RECORDING_EXPORT extern "C" __attribute__((visibility("default")))
