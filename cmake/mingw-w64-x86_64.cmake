# Cross build for 64-bit Windows with Debian's mingw-w64 (the program's own parts).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELV_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
