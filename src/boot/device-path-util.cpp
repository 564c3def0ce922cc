/*
 * Walks UEFI device paths node by node, always checking each node against a shrinking byte budget
 * (`left`) before reading it, so a broken length ends the walk instead of reading past the path.
 * On that walk the code builds a path's text, finds the GPT partition GUID or the URI of the first
 * matching node, and derives the per-image ".extra.d" directory by normalising the image's text
 * path and removing its boot counter. make_file_device_path goes the other way: it copies a
 * device's path up to its end node and appends a file-path node and a new end node.
 */
#include "device-path-util.h"

#include "efi-string.h"
#include "efi/system-table.h"
#include "unaligned.h"
#include "util.h"

namespace {

constexpr size_t NODE_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Whether the node at dp, with `left` bytes of path from dp on, is whole: its header and its Length
// (at least the header) lie within `left`. The firmware's paths are trusted to be well formed, but a
// broken one must end a walk rather than send it into endless or wild reads.
bool node_fits(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t left) {
        if (left < NODE_HEADER_SIZE)
                return false;
        // The length covers the header as well as the data, so anything below the header size
        // cannot advance the walk and is refused.
        size_t len = device_path_node_length(dp);
        return len >= NODE_HEADER_SIZE && len <= left;
}

const uint8_t *node_data(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return (const uint8_t *) dp + NODE_HEADER_SIZE;
}

// The node's data as lower-case hex, two digits per byte.
CHAR16 *node_data_hex(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        static const char digits[] = "0123456789abcdef";
        // Callers have already passed the node through node_fits, so the length is at least the
        // header and n cannot wrap. Two data bytes 0xab, 0x01 give "ab01" followed by a NUL.
        size_t n = device_path_node_length(dp) - NODE_HEADER_SIZE;
        CHAR16 *hex = xnew_array<CHAR16>(n * 2 + 1);
        const uint8_t *data = node_data(dp);
        for (size_t i = 0; i < n; i++) {
                hex[i * 2] = (CHAR16) digits[data[i] >> 4];
                hex[i * 2 + 1] = (CHAR16) digits[data[i] & 0xf];
        }
        hex[n * 2] = 0;
        return hex;
}

// A file-path node's name, copied out: the name need not be aligned nor NUL-terminated within the node.
CHAR16 *node_file_name(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        // An odd trailing byte is dropped by the division, so a node with 5 data bytes yields a
        // 2-character name.
        size_t n = (device_path_node_length(dp) - NODE_HEADER_SIZE) / sizeof(CHAR16);
        CHAR16 *name = xnew_array<CHAR16>(n + 1);
        memcpy(name, node_data(dp), n * sizeof(CHAR16));
        name[n] = 0;
        return name;
}

bool is_file_path_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        return dp->Type == MEDIA_DEVICE_PATH && dp->SubType == MEDIA_FILEPATH_DP;
}

// The device path of a handle; null when it has none.
const EFI_DEVICE_PATH_PROTOCOL *handle_device_path(EFI_HANDLE handle) {
        if (!handle)
                return nullptr;
        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        if (EFI_ERROR(handle_protocol(handle, &dp)))
                return nullptr;
        EFI_ASSERT(dp);
        return dp;
}

bool is_digit(CHAR16 c) {
        return c >= u'0' && c <= u'9';
}

// Parses one or more decimal digits that fit in 64 bits; returns the position after them, or null.
const CHAR16 *parse_u64(const CHAR16 *p) {
        if (!is_digit(*p))
                return nullptr;
        // Only whether the digits fit in 64 bits matters; the value itself is not kept.
        // "18446744073709551616" (2^64) overflows and yields null.
        uint64_t v = 0;
        for (; is_digit(*p); p++)
                if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, (uint64_t) (*p - u'0'), &v))
                        return nullptr;
        return p;
}

} // namespace

EFI_STATUS device_path_to_str_internal(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size, CHAR16 **ret) {
        EFI_ASSERT(dp);
        EFI_ASSERT(ret);

        // Stays null until a node adds text, so a path made of its end node alone returns success
        // with *ret null.
        PoolPtr<CHAR16> text;
        size_t left = size;
        for (;;) {
                if (!node_fits(dp, left))
                        return EFI_INVALID_PARAMETER;
                if (device_path_is_end(dp))
                        break;

                // The first node gets no separator; later file names are joined with "\" and other
                // nodes with "/".
                const CHAR16 *so_far = text ? text.get() : u"";
                CHAR16 *next;
                if (dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
                        next = xformat16("%ls%s,", so_far, text ? "\\" : "");
                else if (is_file_path_node(dp)) {
                        PoolPtr<CHAR16> name(node_file_name(dp));
                        next = xformat16("%ls%s%ls", so_far, text ? "\\" : "", name.get());
                } else {
                        bool has_data = device_path_node_length(dp) > NODE_HEADER_SIZE;
                        PoolPtr<CHAR16> hex(node_data_hex(dp));
                        // A node of type 1, subtype 2 with data bytes 0xab, 0x01 appends
                        // "Path(1,2,ab01)". With no data it appends "Path(1,2)".
                        next = xformat16("%ls%sPath(%u,%u%s%ls)", so_far, text ? "/" : "", (unsigned) dp->Type,
                                         (unsigned) dp->SubType, has_data ? "," : "", hex.get());
                }
                text.reset(next);

                // node_fits has already checked that the length is at most `left`, so this
                // subtraction cannot wrap.
                left -= device_path_node_length(dp);
                dp = device_path_next_node(dp);
        }

        *ret = text.release();
        return EFI_SUCCESS;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret) {
        EFI_ASSERT(dp);
        EFI_ASSERT(ret);

        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *dp_to_text = nullptr;
        if (!EFI_ERROR(locate_protocol(&dp_to_text)) && dp_to_text) {
                CHAR16 *text = dp_to_text->ConvertDevicePathToText(dp, /* display_only= */ FALSE,
                                                                   /* allow_shortcuts= */ FALSE);
                // A null result from the firmware is reported as an allocation failure.
                if (!text)
                        return EFI_OUT_OF_RESOURCES;
                // An empty text names nothing, as a path of its end node alone: no text, not "".
                if (!text[0])
                        free_pool_and_clear(text);
                *ret = text;
                return EFI_SUCCESS;
        }

        // The firmware handed over this path, so no byte budget is imposed beyond the per-node
        // checks.
        return device_path_to_str_internal(dp, SIZE_MAX, ret);
}

CHAR16 *partition_uuid_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size) {
        EFI_ASSERT(dp);
        // A node that does not fit ends the search as the end node does, and the result is null.
        for (size_t left = size; node_fits(dp, left) && !device_path_is_end(dp);
             left -= device_path_node_length(dp), dp = device_path_next_node(dp)) {
                if (dp->Type != MEDIA_DEVICE_PATH || dp->SubType != MEDIA_HARDDRIVE_DP)
                        continue;
                // A node too short to hold the signature type carries no partition GUID.
                if (device_path_node_length(dp) < sizeof(HARDDRIVE_DEVICE_PATH))
                        continue;
                HARDDRIVE_DEVICE_PATH hd;
                // The node may be unaligned, so it is copied out before its fields are read.
                memcpy(&hd, dp, sizeof(hd));
                if (hd.SignatureType != SIGNATURE_TYPE_GUID)
                        continue;

                const uint8_t *s = hd.Signature;
                // The first three GUID fields are stored little-endian and the last eight bytes in
                // order. Signature bytes 33 22 11 00 55 44 77 66 … give "00112233-4455-6677-…".
                uint32_t d1 = read_le32(s);
                unsigned d2 = read_le16(s, 4), d3 = read_le16(s, 6);
                return xformat16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, s[8], s[9], s[10],
                                 s[11], s[12], s[13], s[14], s[15]);
        }
        return nullptr;
}

CHAR16 *partition_uuid_of_handle(EFI_HANDLE handle) {
        const EFI_DEVICE_PATH_PROTOCOL *dp = handle_device_path(handle);
        return dp ? partition_uuid_of_device_path(dp, SIZE_MAX) : nullptr;
}

CHAR16 *device_url_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t size) {
        EFI_ASSERT(dp);
        for (size_t left = size; node_fits(dp, left) && !device_path_is_end(dp);
             left -= device_path_node_length(dp), dp = device_path_next_node(dp))
                if (dp->Type == MESSAGING_DEVICE_PATH && dp->SubType == MSG_URI_DP)
                        return xstrn8_to_16((const char *) node_data(dp),
                                            device_path_node_length(dp) - NODE_HEADER_SIZE);
        return nullptr;
}

CHAR16 *device_url_from_handle(EFI_HANDLE handle) {
        const EFI_DEVICE_PATH_PROTOCOL *dp = handle_device_path(handle);
        return dp ? device_url_of_device_path(dp, SIZE_MAX) : nullptr;
}

void convert_efi_path(CHAR16 *path) {
        EFI_ASSERT(path);
        size_t j = 0;
        // The write index j never passes the read index i, so the string can be rewritten in
        // place. The collapse test looks at the output already written, so "/EFI//Linux/a.efi"
        // becomes "\EFI\Linux\a.efi".
        for (size_t i = 0; path[i]; i++) {
                CHAR16 c = path[i] == u'/' ? u'\\' : path[i];
                if (c == u'\\' && j > 0 && path[j - 1] == u'\\')
                        continue;
                path[j++] = c;
        }
        path[j] = 0;
}

void strip_boot_counter(CHAR16 *path) {
        EFI_ASSERT(path);
        // Only the first "+" is considered. In "a+x+3.efi" the "+" is not followed by a digit, so
        // the string is left as it is.
        CHAR16 *plus = path;
        while (*plus && *plus != u'+')
                plus++;
        if (!*plus)
                return;

        const CHAR16 *end = parse_u64(plus + 1);
        if (end && *end == u'-')
                end = parse_u64(end + 1);
        // The counter must run to the end of the string or to a "."; "a+3b.efi" is left untouched.
        if (!end || (*end != 0 && *end != u'.'))
                return;

        // Move what follows the counter, its NUL included, down over it.
        CHAR16 *d = plus;
        // The destination lies below the source, so a forward copy cannot overwrite characters it
        // has not yet read. For example, "\EFI\Linux\a+3-1.efi" becomes "\EFI\Linux\a.efi".
        for (const CHAR16 *s = end;; s++) {
                *d++ = *s;
                if (!*s)
                        break;
        }
}

CHAR16 *extra_dir_for_image(const EFI_DEVICE_PATH_PROTOCOL *file_path) {
        if (!file_path)
                return nullptr;

        // The directory is only meaningful for a plain file on the volume.
        const EFI_DEVICE_PATH_PROTOCOL *node = file_path;
        // Any node other than a file-path node, such as a hard-drive node before the file name,
        // means the image is not a plain file and yields null.
        for (size_t left = SIZE_MAX;; left -= device_path_node_length(node), node = device_path_next_node(node)) {
                if (!node_fits(node, left))
                        return nullptr;
                if (device_path_is_end(node))
                        break;
                if (!is_file_path_node(node))
                        return nullptr;
        }

        PoolPtr<CHAR16> text;
        // A null text means the path has nothing but its end node, so no directory can be derived.
        if (EFI_ERROR(device_path_to_str(file_path, text.out())) || !text)
                return nullptr;

        convert_efi_path(text.get());
        strip_boot_counter(text.get());
        // "\EFI\Linux\a+3-1.efi" yields "\EFI\Linux\a.efi.extra.d".
        return xformat16("%ls.extra.d", text.get());
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp) {
        EFI_ASSERT(file);
        EFI_ASSERT(ret_dp);

        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        EFI_STATUS err = handle_protocol(device, &dp);
        if (EFI_ERROR(err))
                return err;
        EFI_ASSERT(dp);

        // prefix counts the device path's bytes before its end node. The end node itself is not
        // copied; a new one is written after the file node.
        size_t prefix = 0;
        for (const EFI_DEVICE_PATH_PROTOCOL *node = dp;; node = device_path_next_node(node)) {
                // The budget SIZE_MAX - prefix keeps prefix plus the next node's length from
                // overflowing.
                if (!node_fits(node, SIZE_MAX - prefix))
                        return EFI_INVALID_PARAMETER;
                if (device_path_is_end(node))
                        break;
                prefix += device_path_node_length(node);
        }

        // The node's length field is 16 bits wide; a longer path cannot be named by a device path.
        size_t name_size = (str16_len(file) + 1) * sizeof(CHAR16);
        // name_size includes the terminating NUL. A 100-character name takes 202 bytes, making a
        // node of 206 bytes including its header.
        if (name_size > UINT16_MAX - NODE_HEADER_SIZE)
                return EFI_INVALID_PARAMETER;
        size_t node_size = NODE_HEADER_SIZE + name_size;

        // Room for the device's nodes, the file node and a header-only end node. The caller owns
        // the returned block.
        uint8_t *buf = (uint8_t *) xmalloc(prefix + node_size + NODE_HEADER_SIZE);
        memcpy(buf, dp, prefix);

        auto *node = (EFI_DEVICE_PATH_PROTOCOL *) (buf + prefix);
        node->Type = MEDIA_DEVICE_PATH;
        node->SubType = MEDIA_FILEPATH_DP;
        device_path_set_node_length(node, (uint16_t) node_size);
        memcpy(buf + prefix + NODE_HEADER_SIZE, file, name_size);

        auto *end = (EFI_DEVICE_PATH_PROTOCOL *) (buf + prefix + node_size);
        end->Type = END_DEVICE_PATH_TYPE;
        end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
        device_path_set_node_length(end, NODE_HEADER_SIZE);

        *ret_dp = (EFI_DEVICE_PATH_PROTOCOL *) buf;
        return EFI_SUCCESS;
}
