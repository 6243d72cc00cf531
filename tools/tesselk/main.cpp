/*
 * Process entry: sets up the process, runs the tool and exits with its status.
 */
#include "tools/common/device.h"
#include "tools/common/output.h"
#include "tools/tesselk/tesselk.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return tool_exit(tesselk_main(argc, argv));
}
