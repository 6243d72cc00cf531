#include "tools/common/device.h"
#include "tools/pavcard/pavcard.h"

int main(int argc, char** argv) {
    tool_process_setup();
    return pavcard_main(argc, argv);
}
