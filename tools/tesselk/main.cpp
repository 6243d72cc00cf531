#include "tools/common/device.h"
#include "tools/tesselk/tesselk.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return tesselk_main(argc, argv);
}
