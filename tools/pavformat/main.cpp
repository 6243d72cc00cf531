#include "tools/common/device.h"
#include "tools/pavformat/pavformat.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return pavformat_main(argc, argv);
}
