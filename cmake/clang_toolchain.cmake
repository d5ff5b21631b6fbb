# Toolchain of the sanitizer tree (scripts/build.sh sanitize): clang 16,
# which also builds the libFuzzer targets of fuzz/ in the same tree, so the
# modules are compiled once for both. The sanitizers themselves are set by
# QUARN_SANITIZE in the top CMakeLists.txt.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# libstdc++ 12 only declares <expected> for a concepts level newer than the
# one clang 16 announces, although clang 16 implements what it needs.
set(CMAKE_CXX_FLAGS_INIT "-Wno-macro-redefined -D__cpp_concepts=202002L")
