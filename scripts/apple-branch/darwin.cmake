# The Apple branch of the build, configured on Linux for reading its build
# graph: clang aimed at macOS, without an SDK. Nothing is compiled or linked
# with it, so the compiler checks are skipped.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 19.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_OSX_SYSROOT macosx)
