// The API description as data, for the tests over it.
#pragma once

#include <cstddef>

namespace zelt_bridge {

struct api_row {
    const char* name;
    const char* family;     // has, get, set, op, op_arg, state, progress, create_parent, create_free,
                            // child_iter, top_iter, broadcast, compare, life, sdk, served_has,
                            // served_get, sdk_only (entries only the SDKs provide), os (not in the table)
    const char* ret;
    const char* args;       // comma-separated type tokens
    const char* fallback;   // the fallback class of a missing entry
    int attribute;          // dictionary id of an attribute pair, else -1
};
extern const api_row api_catalog[];
extern const size_t api_catalog_size;

}  // namespace zelt_bridge
