# Toolchain of the fuzz build: clang 16 with libFuzzer's coverage hooks,
# AddressSanitizer and UndefinedBehaviorSanitizer on every library, so the
# fuzzers see (and check) the code they drive.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_TOOLCHAIN_FILE=fuzz/toolchain.cmake -DQUARN_FUZZ=ON
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# libstdc++ 12 only declares <expected> for a concepts level newer than the
# one clang 16 announces, although clang 16 implements what it needs.
set(_quarn_clang_compat "-Wno-macro-redefined -D__cpp_concepts=202002L")
set(_quarn_fuzz_sanitize "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${_quarn_fuzz_sanitize}")
set(CMAKE_CXX_FLAGS_INIT "${_quarn_clang_compat} ${_quarn_fuzz_sanitize}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
