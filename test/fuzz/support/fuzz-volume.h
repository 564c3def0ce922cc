// A small in-memory file system for the fuzz targets, built from each input: directories listed in the
// order they were filled, files with contents, and faults a hostile or broken volume shows (opens,
// listings and reads that fail midway, short reads and writes, file sizes that lie, directory records of
// odd sizes, names of any length and code unit). It keeps the file protocol's rules for its callers: a
// handle closed twice, or used after Close, aborts; handles left open are counted.
#pragma once

#include <string>
#include <vector>

#include "efi/device-path.h"
#include "efi/simple-fs.h"

struct FuzzNodeFaults {
        EFI_STATUS open_status;     // Open of this node fails
        bool handle_on_open_error;  // ... and hands out a handle all the same
        EFI_STATUS info_status;     // GetInfo fails
        int64_t info_size_delta;    // FileSize in the information record lies by this much
        uint32_t read_fail_at;      // the n-th Read (from 1; entries for a directory) fails; 0: none
        EFI_STATUS read_status;     // ... with this status
        uint32_t read_chunk_max;    // a Read returns at most this many bytes; 0: no limit
        int32_t record_size_delta;  // directories: each record's size is off by this much
        uint32_t regrow_size;       // directories: the first Read of each entry asks for this size; 0: honest
        bool name_unterminated;     // directories: records hold names without their NUL
        EFI_STATUS write_status, flush_status, set_position_status;
        uint32_t write_chunk_max; // a Write takes at most this many bytes; 0: no limit
};

struct FuzzNode {
        std::u16string name;
        bool directory;
        std::vector<uint8_t> content;
        std::vector<FuzzNode *> children; // listing order
        FuzzNode *parent;
        FuzzNodeFaults faults;
        size_t writes; // Write calls that changed the content
};

// Drops the previous volume and handles; an empty root directory remains.
void fuzz_volume_reset(bool read_only);
FuzzNode *fuzz_volume_root(void);
FuzzNode *fuzz_volume_add(FuzzNode *dir, const std::u16string &name, bool directory, const uint8_t *data, size_t size);
// The node at a "\"-separated path from the root (ASCII letters in any case), or null.
FuzzNode *fuzz_volume_lookup(const std::u16string &path);

// Installs the simple file system protocol and `device_path` (kept by the caller) on a new handle.
EFI_HANDLE fuzz_volume_install(const EFI_DEVICE_PATH_PROTOCOL *device_path);
// OpenVolume fails with this status (EFI_SUCCESS: it works).
void fuzz_volume_fail_open_volume(EFI_STATUS status);

// File and directory handles open now.
size_t fuzz_volume_open_handles(void);
// Opens since reset whose name was empty or relative to the root directory.
size_t fuzz_volume_relative_root_opens(void);
