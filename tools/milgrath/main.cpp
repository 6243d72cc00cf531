#include "tools/common/device.h"
#include "tools/milgrath/milgrath.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return milgrath_main(argc, argv);
}
