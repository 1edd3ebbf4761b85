# Cross build for the 32-bit ARM board (armhf). Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The cross C library, then the armhf packages of the dependency libraries
# (multiarch, e.g. libgnutls28-dev:armhf in /usr/lib/arm-linux-gnueabihf),
# which pkg-config describes from the armhf folders.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
# -Wno-psabi: the notes that argument passing changed in GCC 7.1 only matter
# when linking with code built by an older compiler, which never happens here.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard -Wno-psabi")
# The programs run on Debian's armhf run-time (libc6:armhf and the libraries
# they link, installed side by side with the host's), as on the board; the
# cross toolchain's own copy of libc is only for linking.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
