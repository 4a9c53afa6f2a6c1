// libFuzzer entry for the JSON reader (the fuzz test json-fuzz); JsonFuzzTest
// runs the same check with its own bounded mutator.
#include "HVFuzzSetUp.h"
#include "HVJsonFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HV::Fuzz::checkJsonInput(data, size);
    return 0;
}
