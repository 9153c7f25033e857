// One fuzz entry point: the libFuzzer entry when built as a fuzzer, a named function that the
// regression runner calls otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifdef TARVEX_LIBFUZZER
#define TARVEX_FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define TARVEX_FUZZ_ENTRY(name) int name(const uint8_t* data, size_t size)
#endif

// A broken promise is a crash, so that the fuzzer keeps the input.
#define TARVEX_FUZZ_CHECK(cond) \
    do {                        \
        if (!(cond)) std::abort(); \
    } while (0)
