# libFuzzer targets with ASan and UBSan, one per parser of outside bytes, over the same sources.
set(KV_FUZZ_FLAGS -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-builtin ${KV_PREFIX_MAP})
add_library(kelvane_fuzz STATIC ${KV_STUB_SOURCES})
target_include_directories(kelvane_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src/boot ${CMAKE_SOURCE_DIR}/src
        ${CMAKE_SOURCE_DIR}/test/fuzz ${CMAKE_SOURCE_DIR}/test/common)
target_compile_definitions(kelvane_fuzz PUBLIC KV_VERSION="${KV_VERSION}")
target_compile_options(kelvane_fuzz PRIVATE ${KV_FUZZ_FLAGS})

file(GLOB fuzz_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/fuzz/support/*.cpp)
# The fake firmware must not call memcpy/memset itself where the stub routes them into its CopyMem/SetMem.
set_source_files_properties(${fuzz_support} PROPERTIES COMPILE_OPTIONS -fno-builtin)
file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/fuzz/fuzz-*.cpp)
foreach(src ${fuzzers})
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src} ${fuzz_support})
        target_compile_options(${name} PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_libraries(${name} PRIVATE kelvane_fuzz)
endforeach()
