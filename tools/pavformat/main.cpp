#include "tools/pavformat/pavformat.h"

int main(int argc, char** argv) {
    return pavformat_main(argc, argv);
}
