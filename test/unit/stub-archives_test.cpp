// Single-file archives of the image's own sections: the exact archive, which section goes to which slot
// under which name, and what a section too large for an archive does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpio.h"
#include "fakefw.h"
#include "stub-archives.h"

namespace {

using namespace std::string_literals;

class EmbeddedArchives : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                image.assign(0x10000, 0);
                loaded_image.ImageBase = image.data();
                loaded_image.ImageSize = image.size();
        }
        void TearDown() override {
                for (iovec &s : slots)
                        if (s.iov_base)
                                BS->FreePool(s.iov_base);
                FakeFirmwareTest::TearDown();
        }

        // Copies the bytes to offset `address` of the 64 KiB image and records a span whose two
        // sizes are the byte count and whose two addresses are that offset. The caller must keep
        // address plus size within 0x10000, or the copy runs past the vector.
        void put_section(SectionIndex index, uint64_t address, const std::string &bytes) {
                std::copy(bytes.begin(), bytes.end(), image.begin() + address);
                sections[index] = { bytes.size(), address, bytes.size(), address };
        }
        // Builds the string from iov_len rather than from a terminator, so the NULs and padding
        // inside an archive are compared too.
        static std::string str(const iovec &v) { return std::string((const char *) v.iov_base, v.iov_len); }

        std::vector<uint8_t> image;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
        SectionSpan sections[UNIFIED_SECTION_MAX] = {};
        iovec slots[_INITRD_MAX] = {};
};

// ".extra" (0555, ino 1), ".extra/profile" (0444, ino 2) with 10 bytes, then the trailer.
const std::string profile_golden =
        "070701" "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000007" "00000000" ".extra\0" "\0\0\0"s +
        "070701" "00000002" "00008124" "00000000" "00000000" "00000001" "00000000" "0000000a"
        "00000000" "00000000" "00000000" "00000000" "0000000f" "00000000" ".extra/profile\0" "\0\0\0"
        "ID=rescue\n" "\0\0"s +
        "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000" "TRAILER!!!" "\0\0\0\0"s;

// The golden size is worked out as follows. Each newc header is 6 + 13 * 8 = 110 bytes. ".extra\0"
// brings the first entry to 117, padded to 120. The second header with its 15-byte name is 125,
// padded to 128, and its 10 data bytes pad to 12. The trailer is 110 + 11, padded to 124. In total
// 120 + 128 + 12 + 124 = 384.
TEST_F(EmbeddedArchives, ProfileArchiveIsByteExact) {
        ASSERT_EQ(profile_golden.size(), 384u);
        iovec out = {};
        // Only the bare name is passed, yet the golden has the ".extra" directory entry and the
        // ".extra/" prefix, so both come from pack_cpio_literal itself.
        ASSERT_EQ(pack_cpio_literal("ID=rescue\n", 10, u"profile", &out), EFI_SUCCESS);
        EXPECT_EQ(str(out), profile_golden);
        BS->FreePool(out.iov_base);
}

TEST_F(EmbeddedArchives, EachPresentSectionGoesToItsSlotUnderItsName) {
        put_section(UNIFIED_SECTION_PCRSIG, 0x1000, "{\"sig\":1}");
        put_section(UNIFIED_SECTION_PCRPKEY, 0x2000, "-----BEGIN PUBLIC KEY-----\n");
        put_section(UNIFIED_SECTION_PROFILE, 0x3000, "ID=rescue\n");
        put_section(UNIFIED_SECTION_OSREL, 0x4000, "ID=kelvane\nVERSION_ID=1\n");
        // This section is present, but the test expects no slot to be filled from it.
        put_section(UNIFIED_SECTION_CMDLINE, 0x5000, "quiet"); // not one of the four

        generate_embedded_initrds(&loaded_image, sections, slots);

        struct Want {
                InitrdSlot slot;
                SectionIndex section;
                const char *file;
        };
        for (const Want &w : { Want{ INITRD_PCRSIG, UNIFIED_SECTION_PCRSIG, ".extra/tpm2-pcr-signature.json" },
                               Want{ INITRD_PCRPKEY, UNIFIED_SECTION_PCRPKEY, ".extra/tpm2-pcr-public-key.pem" },
                               Want{ INITRD_OSREL, UNIFIED_SECTION_OSREL, ".extra/os-release" },
                               Want{ INITRD_PROFILE, UNIFIED_SECTION_PROFILE, ".extra/profile" } }) {
                SCOPED_TRACE(w.file);
                std::string a = str(slots[w.slot]);
                std::string data((const char *) image.data() + sections[w.section].virtual_address,
                                 sections[w.section].virtual_size);
                // The archive is a copy: the section bytes follow the file's name, padded from the start.
                size_t name_at = 120 + 110, data_at = (name_at + strlen(w.file) + 1 + 3) & ~(size_t) 3;
                // The second entry's name begins at 120 + 110 = 230, after the 120-byte directory
                // entry and the file's own header. For ".extra/os-release" (17 + 1 bytes), (230 +
                // 18 + 3) & ~3 = 248. Requiring strictly more than the data's end leaves room for
                // the trailer after it.
                ASSERT_GT(a.size(), data_at + data.size());
                // Offset 126 is the inode field of the second header, just after its 6-byte magic.
                // The golden gives the file ino 2.
                EXPECT_EQ(a.substr(120 + 6, 8), "00000002");
                EXPECT_EQ(a.substr(name_at, strlen(w.file) + 1), std::string(w.file) + '\0');
                EXPECT_EQ(a.substr(data_at, data.size()), data);
                EXPECT_NE(slots[w.slot].iov_base, image.data() + sections[w.section].virtual_address);
                // The last 124 bytes must be the trailer, sized as in the golden.
                EXPECT_EQ(a.substr(a.size() - 124, 6), "070701");
        }
        // Every slot ordered before INITRD_PCRSIG stays unset, so the cmdline section produced
        // nothing there.
        for (size_t s = 0; s < INITRD_PCRSIG; s++)
                EXPECT_EQ(slots[s].iov_base, nullptr) << s;
        EXPECT_EQ(fw.con_out_text(), u"");
}

TEST_F(EmbeddedArchives, NoSectionsLeaveTheSlotsEmpty) {
        put_section(UNIFIED_SECTION_LINUX, 0x1000, "MZ");
        generate_embedded_initrds(&loaded_image, sections, slots);
        for (const iovec &s : slots)
                EXPECT_EQ(s.iov_base, nullptr);
        // A plain image must not cost even one pool allocation.
        EXPECT_EQ(fw.pool_allocations(), 0u);
}

TEST_F(EmbeddedArchives, ASectionTooLargeForAnArchiveIsSkipped) {
        // The size is refused before a byte of the section is read.
        sections[UNIFIED_SECTION_PCRSIG] = { 0x100000000ull, 0x1000, 0x100000000ull, 0x1000 };
        // Packing goes on after a refused section, so OSREL is still archived.
        put_section(UNIFIED_SECTION_OSREL, 0x4000, "ID=kelvane\n");

        generate_embedded_initrds(&loaded_image, sections, slots);
        EXPECT_EQ(slots[INITRD_PCRSIG].iov_base, nullptr);
        EXPECT_TRUE(iovec_is_set(&slots[INITRD_OSREL]));
        // A size of 2^32 needs nine hex digits, one more than a newc size field holds. Reading it
        // would run far past the 64 KiB image, so the test only passes if the refusal comes first.
        EXPECT_NE(fw.con_out_utf8().find("@pack_cpio_literal: Failed to pack cpio file tpm2-pcr-signature.json: "
                                         "Load error"),
                  std::string::npos)
                << fw.con_out_utf8();
}

TEST_F(EmbeddedArchives, AnArchiveThePoolCannotHoldIsDroppedWithoutHalting) {
        std::string big(20000, 'o');
        put_section(UNIFIED_SECTION_OSREL, 0x4000, big);
        // The whole archive needs more than 20000 bytes, so the first pool request above 10000
        // fails.
        fw.inject.fail_pool_larger_than = 10000;
        generate_embedded_initrds(&loaded_image, sections, slots);
        EXPECT_EQ(slots[INITRD_OSREL].iov_base, nullptr);
        EXPECT_NE(fw.con_out_utf8().find("Failed to pack cpio file os-release: Out of resources"), std::string::npos);

        // Room for the entries but not the trailer.
        fw.clear_con_out();
        // The 120-byte directory entry, the 128-byte file header and name, and the 20000 data
        // bytes (already a multiple of four) fit. The extra 124 bytes the trailer needs do not.
        fw.inject.fail_pool_larger_than = 120 + 128 + big.size();
        generate_embedded_initrds(&loaded_image, sections, slots);
        // A partly built archive is discarded rather than left in the slot.
        EXPECT_EQ(slots[INITRD_OSREL].iov_base, nullptr);
        EXPECT_NE(fw.con_out_utf8().find("@pack_cpio_literal: Failed to pack cpio trailer: Out of resources"),
                  std::string::npos);
}

} // namespace
