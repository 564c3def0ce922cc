# The EFI target: clang++ for a Windows-style x86-64 target, producing COFF objects that lld-link
# turns into a PE32+ EFI application.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-gnu)
# There is no C library to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
