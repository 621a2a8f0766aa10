# The machine's own compiler, over musl instead of glibc.
set(musl_triple x86_64-linux-musl)
set(musl_package musl-dev)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
