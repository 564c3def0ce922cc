# The PE32+ EFI application kelvane-stub-x64.efi.
find_program(LLD_LINK lld-link REQUIRED)
find_program(LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
find_program(LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

# Built for size: the stub's time goes into the bytes it moves (the firmware's CopyMem), not into its own
# code, so -Oz with unused functions and data dropped (/opt:ref) and identical code folded (/opt:icf).
set(KV_EFI_FLAGS
        -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fshort-wchar -mno-stack-arg-probe
        -fno-builtin -mno-red-zone -fno-asynchronous-unwind-tables -fno-unwind-tables
        -fstack-protector-strong -fno-strict-aliasing -fwrapv
        -Wall -Wextra -Wno-unused-parameter -Werror=return-type -Oz -ffunction-sections -fdata-sections -g0
        ${KV_PREFIX_MAP})

add_library(stub_objs OBJECT ${KV_STUB_SOURCES} ${KV_EFI_ONLY_SOURCES})
target_include_directories(stub_objs PRIVATE ${CMAKE_SOURCE_DIR}/src/boot ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(stub_objs PRIVATE KV_VERSION="${KV_VERSION}" KV_EFI=1)
target_compile_options(stub_objs PRIVATE ${KV_EFI_FLAGS})
# The loops over every byte of their input (hashes, splash pixels) keep full speed.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/boot/sha1.cpp ${CMAKE_SOURCE_DIR}/src/boot/sha256.cpp
        ${CMAKE_SOURCE_DIR}/src/boot/splash.cpp TARGET_DIRECTORY stub_objs PROPERTIES COMPILE_OPTIONS -O2)

set(KV_EFI ${CMAKE_BINARY_DIR}/kelvane-stub-x64.efi)
# Every symbol with its address, for the stack protector check and tools/bench's largest functions.
set(KV_EFI_MAP ${CMAKE_BINARY_DIR}/kelvane-stub-x64.lldmap)
add_custom_command(OUTPUT ${KV_EFI} ${KV_EFI_MAP}
        COMMAND ${LLD_LINK} /subsystem:efi_application /nodefaultlib /entry:efi_entry /dynamicbase /nxcompat
                /filealign:512 /opt:ref /opt:icf /lldmap:${KV_EFI_MAP} /out:${KV_EFI} $<TARGET_OBJECTS:stub_objs>
        COMMAND ${CMAKE_SOURCE_DIR}/tools/check-pe ${LLVM_READOBJ} ${KV_EFI} --map ${KV_EFI_MAP}
                --objdump ${LLVM_OBJDUMP}
        DEPENDS stub_objs $<TARGET_OBJECTS:stub_objs> ${CMAKE_SOURCE_DIR}/tools/check-pe
        COMMAND_EXPAND_LISTS
        VERBATIM)
add_custom_target(stub ALL DEPENDS ${KV_EFI})

# The end-to-end bench's own EFI applications (probe payload, launcher).
include(${CMAKE_SOURCE_DIR}/test/e2e/efi-apps.cmake OPTIONAL)
