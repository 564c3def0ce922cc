#include "linux_x86.h"

#include "unaligned.h"

// Offsets in the kernel image and in boot_params (the setup header sits at the same place in both).
static constexpr uint32_t BP_EXT_RAMDISK_IMAGE = 0x0C0;
static constexpr uint32_t BP_EXT_RAMDISK_SIZE = 0x0C4;
static constexpr uint32_t BP_EXT_CMD_LINE_PTR = 0x0C8;
static constexpr uint32_t SETUP_HEADER_START = 0x1F1; // setup_sects
static constexpr uint32_t SETUP_SETUP_SECTS = 0x1F1;
static constexpr uint32_t SETUP_BOOT_FLAG = 0x1FE;
static constexpr uint32_t SETUP_JUMP_LENGTH = 0x201; // second byte of the short jump at 0x200
static constexpr uint32_t SETUP_HEADER_MAGIC = 0x202;
static constexpr uint32_t SETUP_VERSION = 0x206;
static constexpr uint32_t SETUP_TYPE_OF_LOADER = 0x210;
static constexpr uint32_t SETUP_CODE32_START = 0x214;
static constexpr uint32_t SETUP_RAMDISK_IMAGE = 0x218;
static constexpr uint32_t SETUP_RAMDISK_SIZE = 0x21C;
static constexpr uint32_t SETUP_CMD_LINE_PTR = 0x228;
static constexpr uint32_t SETUP_KERNEL_ALIGNMENT = 0x230;
static constexpr uint32_t SETUP_RELOCATABLE_KERNEL = 0x234;
static constexpr uint32_t SETUP_XLOADFLAGS = 0x236;
static constexpr uint32_t SETUP_CMDLINE_SIZE = 0x238;
static constexpr uint32_t SETUP_INIT_SIZE = 0x260;
static constexpr uint32_t SETUP_HANDOVER_OFFSET = 0x264;

static constexpr uint32_t SETUP_MAGIC = 0x53726448; // "HdrS"
static constexpr uint16_t BOOT_FLAG_MAGIC = 0xAA55;
static constexpr uint16_t BOOT_PROTOCOL_MIN = 0x020B;
static constexpr uint16_t BOOT_PROTOCOL_XLOADFLAGS = 0x020C;
static constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1;
static constexpr uint16_t XLF_EFI_HANDOVER_64 = 1 << 3;
static constexpr uint8_t SETUP_SECTS_DEFAULT = 4;
static constexpr uint8_t TYPE_OF_LOADER_UNDEFINED = 0xFF;
static constexpr uint64_t SECTOR_SIZE = 512;
static constexpr uint64_t HANDOVER_ENTRY_64_OFFSET = 0x200;
static constexpr uint64_t BOOT_PARAMS_SIZE = EFI_PAGE_SIZE;
static constexpr EFI_PHYSICAL_ADDRESS BELOW_4G = UINT32_MAX;

static uint8_t read_u8(const void *p, uint64_t offset) {
        return static_cast<const uint8_t *>(p)[offset];
}
static void write_u8(void *p, uint64_t offset, uint8_t v) {
        static_cast<uint8_t *>(p)[offset] = v;
}

// Bytes of the setup header that are copied into boot_params, from SETUP_HEADER_START: the header
// runs to the end of the jump at 0x200, whose target byte gives its length. At most 0x110 bytes, so
// it lies inside any kernel that passed the one-page size test.
static uint64_t setup_header_copy_size(const void *kernel) {
        return (SETUP_HEADER_MAGIC - SETUP_HEADER_START) + read_u8(kernel, SETUP_JUMP_LENGTH);
}

// handover_offset as the kernel will find it in boot_params: only those of its bytes that the setup
// header copy covers, the others zero.
static uint32_t copied_handover_offset(const void *kernel) {
        uint64_t copy_end = SETUP_HEADER_START + setup_header_copy_size(kernel);
        uint8_t bytes[4] = {};
        for (uint64_t i = 0; i < sizeof(bytes); i++)
                if (SETUP_HANDOVER_OFFSET + i < copy_end)
                        bytes[i] = read_u8(kernel, SETUP_HANDOVER_OFFSET + i);
        return read_le32(bytes);
}

static uint8_t effective_setup_sects(const void *kernel) {
        uint8_t setup_sects = read_u8(kernel, SETUP_SETUP_SECTS);
        return setup_sects == 0 ? SETUP_SECTS_DEFAULT : setup_sects;
}

// Offset of the 64-bit handover entry from the start of the kernel.
static uint64_t handover_entry_offset(const void *kernel) {
        return (effective_setup_sects(kernel) + 1) * SECTOR_SIZE + HANDOVER_ENTRY_64_OFFSET +
                copied_handover_offset(kernel);
}

static uint64_t protected_mode_offset(const void *kernel) {
        return (effective_setup_sects(kernel) + 1) * SECTOR_SIZE;
}

static uint64_t kernel_alignment(const void *kernel) {
        uint32_t alignment = read_le32(kernel, SETUP_KERNEL_ALIGNMENT);
        return alignment == 0 ? 1 : alignment;
}

// v rounded up to a multiple of alignment (at least 1); UINT64_MAX when that does not fit.
static uint64_t align_up(uint64_t v, uint64_t alignment) {
        uint64_t rem = v % alignment, r;
        if (rem == 0)
                return v;
        if (__builtin_add_overflow(v, alignment - rem, &r))
                return UINT64_MAX;
        return r;
}

// The kernel decompresses itself where it lies: from the start of its protected-mode code, moved up to
// kernel_alignment, it needs init_size bytes. This is the room it needs from the image's start at addr.
static uint64_t kernel_room_at(const void *kernel, uint64_t addr) {
        uint64_t start = align_up(addr + protected_mode_offset(kernel), kernel_alignment(kernel));
        if (start == UINT64_MAX)
                return UINT64_MAX;
        return start - addr + read_le32(kernel, SETUP_INIT_SIZE);
}

// A copy of the kernel in pages of its own below 4 GiB, placed so that its protected-mode code starts
// on kernel_alignment and init_size bytes follow it (never less than the kernel's own length).
static EFI_STATUS kernel_copy_below_4g(const iovec *kernel, PageOwner *pages, const void **ret_image) {
        const void *image = kernel->iov_base;
        uint64_t setup = protected_mode_offset(image);
        uint64_t alignment = kernel_alignment(image);
        uint64_t room = setup + read_le32(image, SETUP_INIT_SIZE);
        if (room < kernel->iov_len)
                room = kernel->iov_len;

        // Over-allocated by the alignment, so that an aligned start exists inside the run.
        size_t n_pages = EFI_SIZE_TO_PAGES(room + alignment - 1);
        EFI_PHYSICAL_ADDRESS addr = BELOW_4G;
        EFI_STATUS err = BS->AllocatePages(AllocateMaxAddress, EfiLoaderCode, n_pages, &addr);
        if (EFI_ERROR(err))
                return err;
        pages->reset(PageRun{ addr, n_pages });

        uint64_t start = align_up(addr + setup, alignment) - setup;
        memcpy((void *) (uintptr_t) start, kernel->iov_base, kernel->iov_len);
        *ret_image = (const void *) (uintptr_t) start;
        return EFI_SUCCESS;
}

// A copy of `size` bytes in pages of their own below 4 GiB.
static EFI_STATUS copy_below_4g(const void *data, uint64_t size, EFI_MEMORY_TYPE type, PageOwner *pages) {
        EFI_PHYSICAL_ADDRESS addr = BELOW_4G;
        EFI_STATUS err = BS->AllocatePages(AllocateMaxAddress, type, EFI_SIZE_TO_PAGES(size), &addr);
        if (EFI_ERROR(err))
                return err;
        pages->reset(PageRun{ addr, EFI_SIZE_TO_PAGES(size) });
        memcpy(pages->ptr(), data, size);
        return EFI_SUCCESS;
}

static bool ends_above_4g(const void *p, uint64_t size) {
        return !range_fits((uint64_t) (uintptr_t) p, size, BELOW_4G);
}

EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel,
                                   const iovec *initrd) {
        EFI_ASSERT(iovec_is_set(kernel));
        EFI_ASSERT(iovec_is_valid(initrd));

        // Every field below is read from the kernel's bytes, all of them within its first page (the setup
        // header copy ends by 0x301); no kernel is shorter than that.
        if (kernel->iov_len < EFI_PAGE_SIZE)
                return log_error_status(EFI_LOAD_ERROR, "Kernel image is too short for its setup header.");
        const void *image = kernel->iov_base;

        if (read_le32(image, SETUP_HEADER_MAGIC) != SETUP_MAGIC || read_le16(image, SETUP_BOOT_FLAG) != BOOT_FLAG_MAGIC)
                return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");
        uint16_t version = read_le16(image, SETUP_VERSION);
        if (version < BOOT_PROTOCOL_MIN)
                return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
        if (read_u8(image, SETUP_RELOCATABLE_KERNEL) == 0)
                return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");
        bool can_4g = false;
        if (version >= BOOT_PROTOCOL_XLOADFLAGS) {
                uint16_t xloadflags = read_le16(image, SETUP_XLOADFLAGS);
                if (!(xloadflags & XLF_EFI_HANDOVER_64))
                        return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
                can_4g = xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G;
        }

        // The entry comes from the header: it must point into the kernel, or the jump goes anywhere.
        uint64_t entry_offset = handover_entry_offset(image);
        if (entry_offset >= kernel->iov_len)
                return log_error_status(EFI_LOAD_ERROR, "Kernel handover entry lies outside of the kernel image.");

        // The handover entry runs in the kernel's 32-bit-capable setup code: the image must lie below 4 GiB.
        // In the image the bytes after ".linux" hold other sections (the initrd among them), so a kernel
        // that needs more room than its own length runs from pages of its own. Both sizes come from the
        // kernel: an allocation the firmware refuses ends the start.
        PageOwner kernel_copy;
        if (ends_above_4g(kernel->iov_base, kernel->iov_len) ||
            kernel_room_at(image, (uint64_t) (uintptr_t) kernel->iov_base) > kernel->iov_len) {
                EFI_STATUS err = kernel_copy_below_4g(kernel, &kernel_copy, &image);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Unable to allocate memory for the kernel: %m");
        }

        PageOwner initrd_copy;
        uint64_t initrd_addr = (uint64_t) (uintptr_t) initrd->iov_base;
        if (!can_4g && ends_above_4g(initrd->iov_base, initrd->iov_len)) {
                EFI_STATUS err = copy_below_4g(initrd->iov_base, initrd->iov_len, EfiLoaderData, &initrd_copy);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Unable to allocate memory for the initrd: %m");
                initrd_addr = initrd_copy.get().addr;
        }

        PageOwner boot_params_pages(xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                                  EFI_SIZE_TO_PAGES(BOOT_PARAMS_SIZE), BELOW_4G));
        void *boot_params = boot_params_pages.ptr();
        memset(boot_params, 0, BOOT_PARAMS_SIZE);
        memcpy(static_cast<uint8_t *>(boot_params) + SETUP_HEADER_START,
               static_cast<const uint8_t *>(image) + SETUP_HEADER_START, setup_header_copy_size(image));
        write_u8(boot_params, SETUP_SETUP_SECTS, effective_setup_sects(image));
        write_u8(boot_params, SETUP_TYPE_OF_LOADER, TYPE_OF_LOADER_UNDEFINED);

        // The copied header may carry bytes in the loader's fields; without a command line the kernel
        // must see none.
        write_le32(boot_params, SETUP_CMD_LINE_PTR, 0);
        write_le32(boot_params, BP_EXT_CMD_LINE_PTR, 0);
        PageOwner cmdline_pages;
        if (cmdline) {
                uint64_t n = str16_len(cmdline);
                uint32_t cmdline_size = read_le32(image, SETUP_CMDLINE_SIZE);
                if (n > cmdline_size)
                        n = cmdline_size;
                // Below 640 KiB for older kernels, where little memory may be left.
                EFI_PHYSICAL_ADDRESS addr = CMDLINE_PTR_MAX;
                EFI_STATUS err = BS->AllocatePages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                                   n / EFI_PAGE_SIZE + 1, &addr);
                if (EFI_ERROR(err))
                        return log_error_status(err, "Unable to allocate memory for the command line: %m");
                cmdline_pages.reset(PageRun{ addr, n / EFI_PAGE_SIZE + 1 });
                EFI_ASSERT_MSG(can_4g || cmdline_pages.get().addr <= CMDLINE_PTR_MAX,
                               "can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX");

                // The kernel takes 8-bit text here: anything beyond 7-bit ASCII becomes a space.
                char *text = static_cast<char *>(cmdline_pages.ptr());
                for (uint64_t i = 0; i < n; i++)
                        text[i] = cmdline[i] < 0x7F ? (char) cmdline[i] : ' ';
                text[n] = '\0';

                write_le32(boot_params, SETUP_CMD_LINE_PTR, (uint32_t) addr);
                write_le32(boot_params, BP_EXT_CMD_LINE_PTR, (uint32_t) (addr >> 32));
        }

        write_le32(boot_params, SETUP_RAMDISK_IMAGE, (uint32_t) initrd_addr);
        write_le32(boot_params, BP_EXT_RAMDISK_IMAGE, (uint32_t) (initrd_addr >> 32));
        write_le32(boot_params, SETUP_RAMDISK_SIZE, (uint32_t) initrd->iov_len);
        write_le32(boot_params, BP_EXT_RAMDISK_SIZE, (uint32_t) ((uint64_t) initrd->iov_len >> 32));

        pause_after_messages();

        uint64_t kernel_start = (uint64_t) (uintptr_t) image + protected_mode_offset(boot_params);
        write_le32(boot_params, SETUP_CODE32_START, (uint32_t) kernel_start);
        linux_call_handover_entry(kernel_start + HANDOVER_ENTRY_64_OFFSET + read_le32(boot_params, SETUP_HANDOVER_OFFSET),
                                  parent_image, ST, boot_params);

        return EFI_LOAD_ERROR;
}
