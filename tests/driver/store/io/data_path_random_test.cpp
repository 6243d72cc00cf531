// The data path's randomized run (data_path_random.h) on the plain data device: no groomer, so
// the processors stop issuing once the log's erased space nears the reserve that writes wait
// for.
//   DATA_PATH_SEED=<seed> DATA_PATH_OPS=<n> store_tests --gtest_filter='DataPathRandom*'
// A long run (DATA_PATH_OPS=40000) goes through most of the log's blocks.
#include "tests/driver/store/io/data_path_random.h"

namespace {

using data_path_random::run_config;

class DataPathRandom : public data_path_random::DataPathRandomOn<DataDeviceTest> {
  protected:
    ULONG64 sectors() const override { return 4096; }
};

TEST_F(DataPathRandom, EverySectorIsOldOrNew) {
    run({});
}

TEST_F(DataPathRandom, EverySectorIsOldOrNewWhileAllocationsFail) {
    run_config c;
    c.allocation_faults = true;
    run(c);
}

TEST_F(DataPathRandom, EverySectorIsOldOrNewInReducedWriteMode) {
    run_config c;
    c.reduced_writes = true;
    run(c);
}

}  // namespace
