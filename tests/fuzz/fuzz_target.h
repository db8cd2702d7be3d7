// The entry point every fuzz target defines, in libFuzzer's form: the driver
// calls it once per input.
#ifndef QUV_TEST_FUZZ_TARGET_H
#define QUV_TEST_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
