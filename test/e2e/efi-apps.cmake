# The bench's own EFI applications, built with the stub's toolchain (included from cmake/efi.cmake):
#   kv-probe.efi     a payload placed as ".linux" that reports what it received and returns;
#   kv-launcher.efi  starts \kv\image.efi with the bytes of \kv\options.bin as load options.
set(KV_E2E_DIR ${CMAKE_SOURCE_DIR}/test/e2e)
# No jump tables and no stack protector: the probe runs unrelocated, and neither needs the stub's guard.
set(KV_E2E_APP_FLAGS ${KV_EFI_FLAGS} -fno-stack-protector -fno-jump-tables)

foreach(app probe launcher)
        add_library(kv_${app}_objs OBJECT ${KV_E2E_DIR}/${app}/${app}.cpp)
        target_include_directories(kv_${app}_objs PRIVATE ${CMAKE_SOURCE_DIR}/src/boot)
        target_compile_options(kv_${app}_objs PRIVATE ${KV_E2E_APP_FLAGS})
endforeach()

# The stub's own loader starts the probe without relocating it; finish-probe checks for base relocations
# and a major image version other than 0, and widens VirtualSize to cover each section's raw data.
set(KV_PROBE ${CMAKE_BINARY_DIR}/kv-probe.efi)
add_custom_command(OUTPUT ${KV_PROBE}
        COMMAND ${LLD_LINK} /subsystem:efi_application /nodefaultlib /entry:efi_main /dynamicbase /nxcompat
                /version:1.0 /filealign:512 /out:${KV_PROBE} $<TARGET_OBJECTS:kv_probe_objs>
        COMMAND ${KV_E2E_DIR}/finish-probe ${LLVM_READOBJ} ${KV_PROBE}
        DEPENDS kv_probe_objs $<TARGET_OBJECTS:kv_probe_objs> ${KV_E2E_DIR}/finish-probe
        COMMAND_EXPAND_LISTS VERBATIM)

set(KV_LAUNCHER ${CMAKE_BINARY_DIR}/kv-launcher.efi)
add_custom_command(OUTPUT ${KV_LAUNCHER}
        COMMAND ${LLD_LINK} /subsystem:efi_application /nodefaultlib /entry:efi_main /dynamicbase /nxcompat
                /filealign:512 /out:${KV_LAUNCHER} $<TARGET_OBJECTS:kv_launcher_objs>
        DEPENDS kv_launcher_objs $<TARGET_OBJECTS:kv_launcher_objs>
        COMMAND_EXPAND_LISTS VERBATIM)

add_custom_target(e2e_apps ALL DEPENDS ${KV_PROBE} ${KV_LAUNCHER})
