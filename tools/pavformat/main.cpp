/*
 * Process entry: sets up the process, runs pavformat_main and hands its status to tool_exit.
 */
#include "tools/common/device.h"
#include "tools/common/output.h"
#include "tools/pavformat/pavformat.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return tool_exit(pavformat_main(argc, argv));
}
