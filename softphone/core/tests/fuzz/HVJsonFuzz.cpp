// libFuzzer entry for the JSON reader; JsonFuzzTest runs the same check with
// its own bounded mutator. For a long coverage-guided run, build the reader
// with clang and link the rest from a regular build tree, for example:
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Isoftphone/core -Isoftphone/core/tests -Ilibs/simple-logger \
//     softphone/core/tests/fuzz/HVJsonFuzz.cpp softphone/core/HVVariant.cpp \
//     build/lib/libsoftphone-engine-core.a build/lib/libsimple-logger.a build/lib/libplatform.a \
//     build/lib/libsimple-logger.a -llog4cplus -lsystemd -lboost_filesystem -lboost_system \
//     -lboost_thread -lz -pthread -o json-fuzz && ./json-fuzz -max_len=4096 -max_total_time=600
#include "HVJsonFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HV::Fuzz::checkJsonInput(data, size);
    return 0;
}
