// Reading the root "compatible" of devicetree blobs and matching blobs against a machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devicetree.h"

using namespace std::string_literals;

namespace {

// Byte offsets of the header fields that the tests read or patch; each field is a 32-bit
// big-endian word. build writes the remaining fields with literal offsets and leaves 0x1c at zero.
constexpr size_t HDR_MAGIC = 0x00, HDR_TOTALSIZE = 0x04, HDR_OFF_STRUCT = 0x08, HDR_OFF_STRINGS = 0x0c,
                 HDR_SIZE_STRINGS = 0x20, HDR_SIZE_STRUCT = 0x24;

// Structure-block token values, written as big-endian words by FdtWriter::word. UnknownToken uses
// 0x77, which is outside this set.
constexpr uint32_t BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;

// Stores v big-endian at off, so 0xd00dfeed becomes d0 0d fe ed. The indexing is unchecked, so off
// + 3 must lie inside b.
void put_be32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
        b[off] = v >> 24;
        b[off + 1] = v >> 16;
        b[off + 2] = v >> 8;
        b[off + 3] = v;
}

// Reads back what put_be32 wrote. Header cases use it to derive a broken value from the good one.
uint32_t get_be32(const std::vector<uint8_t> &b, size_t off) {
        return (uint32_t) b[off] << 24 | (uint32_t) b[off + 1] << 16 | (uint32_t) b[off + 2] << 8 | b[off + 3];
}

// Writes a flattened devicetree: 40-byte header, an empty reservation map, the structure block and the
// strings block, in that order. Nothing is added implicitly (no FDT_END), so truncated blocks can be built.
class FdtWriter {
public:
        // Writes the token, then the name with its NUL, padded to a word. The root's empty name
        // therefore takes one NUL and three padding bytes, which is 8 bytes in all with the token.
        FdtWriter &begin_node(const std::string &name) {
                word(BEGIN_NODE);
                return bytes(name + '\0');
        }
        FdtWriter &end_node() { return word(END_NODE); }
        FdtWriter &nop() { return word(NOP); }
        FdtWriter &end() { return word(END); }
        // value holds the raw bytes, NULs included.
        FdtWriter &prop(const std::string &name, const std::string &value) { return prop_at(name_offset(name), value); }
        // Takes any name offset, even one past the strings block, which lets cases forge bad
        // names. The length word counts value.size() only, not the padding that bytes adds.
        FdtWriter &prop_at(uint32_t nameoff, const std::string &value) {
                word(PROP);
                word((uint32_t) value.size());
                word(nameoff);
                return bytes(value);
        }
        // Appends one raw big-endian word. Cases call it directly to forge property headers whose
        // lengths or offsets the typed methods would never write.
        FdtWriter &word(uint32_t w) {
                for (int shift = 24; shift >= 0; shift -= 8)
                        structure_.push_back((uint8_t) (w >> shift));
                return *this;
        }
        // Reuses an entry if name plus NUL is already found in the block, otherwise appends it.
        // Adding "model" and then "compatible" yields offsets 0 and 6.
        uint32_t name_offset(const std::string &name) {
                size_t at = strings_.find(name + '\0');
                if (at != std::string::npos)
                        return (uint32_t) at;
                strings_ += name + '\0';
                return (uint32_t) (strings_.size() - name.size() - 1);
        }

        // For board() the structure is 76 bytes and the strings 26. That puts the strings at 56 +
        // 76 = 132 and gives a totalsize of 158. Nothing follows the strings, so totalsize is
        // exact.
        std::vector<uint8_t> build() const {
                // The 40-byte header is followed by the reservation map, whose one 16-byte entry
                // stays zero because the vector is zero-filled.
                const uint32_t off_struct = 40 + 16;
                const uint32_t off_strings = off_struct + (uint32_t) structure_.size();
                std::vector<uint8_t> b(off_strings + strings_.size());
                put_be32(b, HDR_MAGIC, 0xd00dfeed);
                put_be32(b, HDR_TOTALSIZE, (uint32_t) b.size());
                put_be32(b, HDR_OFF_STRUCT, off_struct);
                put_be32(b, HDR_OFF_STRINGS, off_strings);
                put_be32(b, 0x10, 40);  // off_mem_rsvmap
                put_be32(b, 0x14, 17);  // version
                put_be32(b, 0x18, 16);  // last_comp_version
                put_be32(b, HDR_SIZE_STRINGS, (uint32_t) strings_.size());
                put_be32(b, HDR_SIZE_STRUCT, (uint32_t) structure_.size());
                std::memcpy(b.data() + off_struct, structure_.data(), structure_.size());
                std::memcpy(b.data() + off_strings, strings_.data(), strings_.size());
                return b;
        }

private:
        // Padding after every string keeps each later token on a 4-byte boundary. Since off_struct
        // (56) is a multiple of 4, that is also true within the blob.
        FdtWriter &bytes(const std::string &s) {
                structure_.insert(structure_.end(), s.begin(), s.end());
                while (structure_.size() % 4)
                        structure_.push_back(0);
                return *this;
        }

        // Holds the tokens in order, as big-endian words plus padded strings.
        std::vector<uint8_t> structure_;
        // NUL-separated property names; offsets into it come from name_offset.
        std::string strings_;
};

// A blob in 8-byte aligned memory of exactly its size, as an image section would hold it.
class Blob {
public:
        // uint64_t storage makes the start 8-byte aligned. The count rounds up and adds one spare
        // zeroed word: 158 bytes gives 20 + 1 = 21 words. size_ keeps the exact length.
        explicit Blob(const std::vector<uint8_t> &bytes) : size_(bytes.size()), storage_((bytes.size() + 7) / 8 + 1) {
                std::memcpy(storage_.data(), bytes.data(), bytes.size());
        }
        // The same bytes as the input vector, now at an 8-byte-aligned address.
        const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(storage_.data()); }
        size_t size() const { return size_; }
        // Checks that a returned string points into the blob itself, so the function cannot have
        // answered with a copy.
        bool contains(const void *p) const { return p >= data() && p < data() + size_; }

private:
        size_t size_;
        std::vector<uint64_t> storage_;
};

// The root carries #address-cells ahead of compatible, and a child "cpus" follows both properties.
// compat is passed raw, so a case can leave out the NUL or add several strings.
FdtWriter root_with(const std::string &compat) {
        FdtWriter w;
        w.begin_node("").prop("#address-cells", "\0\0\0\2"s).prop("compatible", compat).begin_node("cpus").end_node()
                .end_node().end();
        return w;
}

// One CompatibleWalk case, whose name becomes the gtest name suffix.
struct CompatCase {
        const char *name;
        std::function<std::vector<uint8_t>()> blob;
        const char *expect; // null: no compatible
};

// Parameterised over walk_cases; each instance is one row of that table.
class CompatibleWalk : public ::testing::TestWithParam<CompatCase> {};

// Each run builds its blob afresh and copies it into aligned storage. It expects the first string
// of the root compatible as a pointer into that storage, or null.
TEST_P(CompatibleWalk, FindsRootCompatible) {
        Blob blob(GetParam().blob());
        const char *got = devicetree_get_compatible(blob.data());
        if (!GetParam().expect) {
                EXPECT_EQ(got, nullptr);
                return;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, GetParam().expect);
        // Fails if the string returned was copied out of the blob rather than pointing into it.
        EXPECT_TRUE(blob.contains(got));
}

// Takes the vector by value, so the caller's blob stays as built.
std::vector<uint8_t> patched(std::vector<uint8_t> b, size_t field, uint32_t value) {
        put_be32(b, field, value);
        return b;
}

// The reference blob: 76-byte structure, 26-byte strings, totalsize 158. Its root compatible is
// "kelvane,board".
std::vector<uint8_t> board() {
        return root_with("kelvane,board\0"s).build();
}

// Strings block "model\0compatible\0" whose declared size may cut off the end of "compatible".
std::vector<uint8_t> strings_cut_to(uint32_t size_dt_strings) {
        // "model" occupies bytes 0 to 5, and "compatible" runs from 6 with its NUL at 16, giving
        // 17 bytes. A size of 16 leaves that NUL outside the block; 17 keeps it.
        FdtWriter w;
        w.name_offset("model");
        uint32_t off = w.name_offset("compatible"); // 6
        w.begin_node("").prop_at(off, "x\0"s).end_node().end();
        // Only size_dt_strings changes while totalsize stays put, so the cut-off bytes are still
        // present in memory.
        return patched(w.build(), HDR_SIZE_STRINGS, size_dt_strings);
}

// Expected results: NOPs are skipped. Only a first node with an empty name counts as root. Only
// root properties before its first child are searched. The first compatible decides, and its first
// string must end in a NUL inside the value. An unknown token, a value past the block, or a block
// end stops the walk with no result.
const CompatCase walk_cases[] = {
        { "Plain", board, "kelvane,board" },
        { "FirstOfSeveralStrings", [] { return root_with("a\0b\0"s).build(); }, "a" },
        { "NopsAnywhere",
          [] {
                  FdtWriter w;
                  // NOPs before the root, between properties and back to back. The root is never
                  // closed, yet the compatible before END is still found.
                  w.nop().begin_node("").nop().prop("model", "m\0"s).nop().nop().prop("compatible", "k,b\0"s).end();
                  return w.build();
          },
          "k,b" },
        { "NamedFirstNode",
          [] {
                  FdtWriter w;
                  // The first node is named "soc", so it is not taken as the root and its
                  // compatible is ignored.
                  w.begin_node("soc").prop("compatible", "k,b\0"s).end_node().end();
                  return w.build();
          },
          nullptr },
        { "CompatibleAfterChildNode",
          [] {
                  FdtWriter w;
                  // The compatible comes after the "cpus" child has closed, so it is not searched
                  // and the result is null.
                  w.begin_node("").begin_node("cpus").end_node().prop("compatible", "k,b\0"s).end_node().end();
                  return w.build();
          },
          nullptr },
        { "NoCompatibleBeforeEnd",
          [] {
                  FdtWriter w;
                  // The root closes without a compatible; "model" must not be taken instead.
                  w.begin_node("").prop("model", "m\0"s).end_node().end();
                  return w.build();
          },
          nullptr },
        { "BlockEndsAfterNops",
          [] {
                  FdtWriter w;
                  // Ends with NOPs and no END token. The walk has to stop at the declared block
                  // end.
                  w.begin_node("").nop().nop();
                  return w.build();
          },
          nullptr },
        { "EmptyValue", [] { return root_with("").build(); }, nullptr },
        { "ValueWithoutNul", [] { return root_with("abc").build(); }, nullptr },
        { "ValueNulOnlyInPadding", [] { return root_with("abcde").build(); }, nullptr },
        { "FirstCompatibleDecides",
          [] {
                  FdtWriter w;
                  // An empty first compatible gives null even though a valid one follows. The
                  // first property with that name decides.
                  w.begin_node("").prop("compatible", "").prop("compatible", "k,b\0"s).end_node().end();
                  return w.build();
          },
          nullptr },
        { "SimilarNamesSkipped",
          [] {
                  FdtWriter w;
                  // "compat" and "compatiblex" differ from "compatible" only in length. Names are
                  // compared in full, so both are passed over.
                  w.begin_node("").prop("compat", "x\0"s).prop("compatiblex", "y\0"s).prop("compatible", "k,b\0"s).end();
                  return w.build();
          },
          "k,b" },
        { "NameNulOutsideStrings", [] { return strings_cut_to(16); }, nullptr },
        { "NameNulLastStringByte", [] { return strings_cut_to(17); }, "x" },
        { "NameOffsetBeyondStrings",
          [] {
                  FdtWriter w;
                  // The name offset is far past the strings block. Only that property is passed
                  // over, and the walk goes on to the compatible after it.
                  w.begin_node("").prop_at(0xfffffff8, "x\0"s).prop("compatible", "k,b\0"s).end();
                  return w.build();
          },
          "k,b" },
        { "ValuePastBlock",
          [] {
                  FdtWriter w;
                  uint32_t off = w.name_offset("compatible");
                  // The header claims 64 value bytes, but only one zero word follows before the
                  // block ends.
                  w.begin_node("").word(PROP).word(64).word(off).word(0);
                  return w.build();
          },
          nullptr },
        { "OtherValuePastBlockEndsWalk",
          [] {
                  FdtWriter w;
                  uint32_t off = w.name_offset("model");
                  // A "model" property claims 0xffffffff value bytes. The walk ends there instead
                  // of skipping, so the later compatible is never reached.
                  w.begin_node("").word(PROP).word(0xffffffff).word(off).word(0).prop("compatible", "k,b\0"s);
                  return w.build();
          },
          nullptr },
        { "PropHeaderAtBlockEnd",
          [] {
                  FdtWriter w;
                  uint32_t off = w.name_offset("compatible");
                  // A compatible property header is the last thing in the block; the case expects
                  // null.
                  w.begin_node("").word(PROP).word(0).word(off);
                  return w.build();
          },
          nullptr },
        { "BeginNodeAtBlockEnd",
          [] {
                  FdtWriter w;
                  // Three NOPs plus BEGIN_NODE make 16 bytes. Cutting the block there leaves the
                  // root's name word outside it.
                  w.nop().nop().nop().begin_node("").end_node().end();
                  return patched(w.build(), HDR_SIZE_STRUCT, 4 * 4); // cut right after BEGIN_NODE
          },
          nullptr },
        { "UnknownToken",
          [] {
                  FdtWriter w;
                  // The unknown token 0x77 ends the walk, so the compatible after it is not found.
                  w.begin_node("").word(0x77).prop("compatible", "k,b\0"s).end();
                  return w.build();
          },
          nullptr },
        { "EndNodeFirst",
          [] {
                  FdtWriter w;
                  // END_NODE before any BEGIN_NODE ends the walk with no result.
                  w.end_node().begin_node("").prop("compatible", "k,b\0"s).end();
                  return w.build();
          },
          nullptr },
};

// Names each instance after its case. gtest accepts these because every name given uses only
// letters.
INSTANTIATE_TEST_SUITE_P(Devicetree, CompatibleWalk, ::testing::ValuesIn(walk_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One header field and a function deriving its bad value from the good board() blob.
struct HeaderCase {
        const char *name;
        size_t field;
        // Receives the unpatched blob, so values can be computed relative to the real field.
        std::function<uint32_t(const std::vector<uint8_t> &)> value;
};

class CompatibleHeader : public ::testing::TestWithParam<HeaderCase> {};

// The first assertion proves that board() is accepted, so the failure afterwards comes only from
// the one patched field.
TEST_P(CompatibleHeader, RejectsBrokenHeader) {
        std::vector<uint8_t> b = board();
        ASSERT_NE(devicetree_get_compatible(Blob(b).data()), nullptr);
        put_be32(b, GetParam().field, GetParam().value(b));
        EXPECT_EQ(devicetree_get_compatible(Blob(b).data()), nullptr);
}

// With board()'s numbers: strings size 26 + 1 ends at 159, past totalsize 158. Struct size 76 + 4
// ends at 136, 4 bytes into the strings at 132. Size 74 and offset 58 are misaligned. Offsets
// 0xfffffff0 and 0xfffffffc wrap 32 bits once a size is added. Offset 0 puts the byte-swapped
// magic where the first token would be read.
const HeaderCase header_cases[] = {
        { "Magic", HDR_MAGIC, [](auto &) { return 0xedfe0dd0u; } },
        { "StringsEndPastTotalsize", HDR_SIZE_STRINGS, [](auto &b) { return get_be32(b, HDR_SIZE_STRINGS) + 1; } },
        { "StringsEndOverflows32Bits", HDR_OFF_STRINGS, [](auto &) { return 0xfffffff0u; } },
        { "StructOffsetMisaligned", HDR_OFF_STRUCT, [](auto &b) { return get_be32(b, HDR_OFF_STRUCT) + 2; } },
        { "StructSizeMisaligned", HDR_SIZE_STRUCT, [](auto &b) { return get_be32(b, HDR_SIZE_STRUCT) - 2; } },
        { "StructEndsInsideStrings", HDR_SIZE_STRUCT, [](auto &b) { return get_be32(b, HDR_SIZE_STRUCT) + 4; } },
        { "StructEndOverflows32Bits", HDR_OFF_STRUCT, [](auto &) { return 0xfffffffcu; } },
        { "StructOverlapsHeader", HDR_OFF_STRUCT, [](auto &) { return 0u; } }, // the magic is no token
};

// Named like the walk cases, from each case's name field.
INSTANTIATE_TEST_SUITE_P(Devicetree, CompatibleHeader, ::testing::ValuesIn(header_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A zero-size structure block at offset 0 holds no token at all, so no root node can be found.
TEST(Devicetree, StructBlockOfZeroSizeAtZero) {
        std::vector<uint8_t> b = patched(patched(board(), HDR_OFF_STRUCT, 0), HDR_SIZE_STRUCT, 0);
        EXPECT_EQ(devicetree_get_compatible(Blob(b).data()), nullptr);
}

// Addresses 2 and 1 are not aligned. The expected result comes with no dereference, or the test
// would fault.
TEST(Devicetree, MisalignedBlobIsRefusedBeforeAnyRead) {
        // Not even a header lies there: a read would be caught by the sanitizers or crash.
        EXPECT_EQ(devicetree_get_compatible(reinterpret_cast<const void *>(uintptr_t{ 2 })), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(reinterpret_cast<const void *>(uintptr_t{ 1 }), 4096, "x"),
                  EFI_INVALID_PARAMETER);

        // A well-formed blob two bytes into aligned memory.
        std::vector<uint8_t> b(2, 0), good = board();
        // Blob aligns the vector start, so the header sits at an address that is 2 mod 8.
        b.insert(b.end(), good.begin(), good.end());
        Blob shifted(b);
        EXPECT_EQ(devicetree_get_compatible(shifted.data() + 2), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(shifted.data() + 2, good.size(), "kelvane,board"),
                  EFI_INVALID_PARAMETER);
}

// Matching is exact: prefix, longer string, case difference, empty and null all give
// EFI_NOT_FOUND.
TEST(Devicetree, MatchComparesWholeString) {
        Blob blob(board());
        struct {
                const char *compat;
                EFI_STATUS expect;
        } cases[] = {
                { "kelvane,board", EFI_SUCCESS },
                { "kelvane,boar", EFI_NOT_FOUND },
                { "kelvane,board2", EFI_NOT_FOUND },
                { "Kelvane,board", EFI_NOT_FOUND },
                { "", EFI_NOT_FOUND },
                { nullptr, EFI_NOT_FOUND },
        };
        // On failure, prints the case's string, or "(null)" in its place.
        for (auto &c : cases)
                EXPECT_EQ(devicetree_match_by_compatible(blob.data(), blob.size(), c.compat), c.expect)
                        << (c.compat ? c.compat : "(null)");
        // Memory beyond the blob does not hurt.
        EXPECT_EQ(devicetree_match_by_compatible(blob.data(), blob.size() + 64, "kelvane,board"), EFI_SUCCESS);
}

// Unusable blobs give EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
TEST(Devicetree, MatchRefusesUnusableBlobs) {
        Blob blob(board());
        // 39 bytes cannot hold the 40-byte header.
        EXPECT_EQ(devicetree_match_by_compatible(blob.data(), 39, "kelvane,board"), EFI_INVALID_PARAMETER);
        // 157 bytes is one less than the 158 that the header's totalsize claims.
        EXPECT_EQ(devicetree_match_by_compatible(blob.data(), blob.size() - 1, "kelvane,board"), EFI_INVALID_PARAMETER);

        FdtWriter no_compat;
        no_compat.begin_node("").prop("model", "m\0"s).end_node().end();
        Blob without(no_compat.build());
        // A blob without a root compatible counts as unusable rather than as a mismatch.
        EXPECT_EQ(devicetree_match_by_compatible(without.data(), without.size(), "m"), EFI_INVALID_PARAMETER);

        // A bare 40-byte header passes the size checks and has no structure block.
        std::vector<uint8_t> header(40, 0);
        // Every other field stays zero, including the structure offset and size, so the blob has
        // no tokens.
        put_be32(header, HDR_MAGIC, 0xd00dfeed);
        put_be32(header, HDR_TOTALSIZE, 40);
        Blob bare(header);
        EXPECT_EQ(devicetree_match_by_compatible(bare.data(), bare.size(), ""), EFI_INVALID_PARAMETER);

        // A totalsize beyond the memory given is refused before the walk could read past it.
        Blob big(patched(board(), HDR_TOTALSIZE, 0xfffffff0));
        // totalsize 0xfffffff0 exceeds the 158 bytes actually given.
        EXPECT_EQ(devicetree_match_by_compatible(big.data(), big.size(), "kelvane,board"), EFI_INVALID_PARAMETER);
}

} // namespace
