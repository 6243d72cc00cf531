#include "tools/common/device.h"
#include "tools/kandrel/kandrel.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return kandrel_main(argc, argv);
}
