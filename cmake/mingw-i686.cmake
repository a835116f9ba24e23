# Cross toolchain of the Windows build: Debian's mingw-w64 for 32-bit Windows, posix threads (the
# standard library's std::thread and std::mutex need them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(OVL_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${OVL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OVL_MINGW}-windres)
set(OVL_WIDL ${OVL_MINGW}-widl)
set(CMAKE_FIND_ROOT_PATH /usr/${OVL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs carry their runtime: a Windows machine has no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
