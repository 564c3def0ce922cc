// Device path building for tests.
#include "fakefw-internal.h"

namespace fakefw {

namespace {
constexpr uint8_t HW_PCI_DP = 0x01;
}

// Walks node by node using each node's length and returns the byte count through the
// end-of-entire-path node: a 6-byte PCI node followed by the end node gives 10.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        size_t off = 0;
        for (;;) {
                auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off);
                uint16_t len = device_path_node_length(n);
                // The end node counts as at least 4 bytes even when its length field says less.
                if (n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return off + (len < 4 ? 4 : len);
                // Any other node shorter than its own 4-byte header would stop the walk from
                // advancing, so it is refused with an exception.
                if (len < 4)
                        throw std::runtime_error("malformed device path given to the fake firmware");
                off += len;
        }
}

// A path always ends in this 4-byte end node, and every builder below inserts in front of it.
DevicePath::DevicePath() : bytes_{ END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 } {}

DevicePath::DevicePath(const EFI_DEVICE_PATH_PROTOCOL *dp) : DevicePath() {
        // A null path leaves just the end node, the empty path.
        if (!dp)
                return;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        bytes_.assign(p, p + device_path_size(dp));
}

DevicePath &DevicePath::node(uint8_t type, uint8_t subtype, const void *payload, size_t payload_size) {
        size_t len = 4 + payload_size;
        if (len > 0xffff)
                throw std::runtime_error("device path node too long");
        // The header is type, subtype and the total length including the header, little-endian: a
        // 2-byte payload gives length 6, written as 6, 0.
        std::vector<uint8_t> n{ type, subtype, (uint8_t) len, (uint8_t) (len >> 8) };
        const uint8_t *p = static_cast<const uint8_t *>(payload);
        n.insert(n.end(), p, p + payload_size);
        // Inserting before the last four bytes keeps the end node last.
        bytes_.insert(bytes_.end() - 4, n.begin(), n.end());
        return *this;
}

DevicePath &DevicePath::file(const std::u16string &path) {
        std::vector<uint8_t> payload = utf16le_bytes(path);
        return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload.data(), payload.size());
}

DevicePath &DevicePath::hard_drive(uint32_t partition_number, uint64_t start_lba, uint64_t size_lba,
                                   const EFI_GUID &part_uuid) {
        HARDDRIVE_DEVICE_PATH hd{};
        hd.PartitionNumber = partition_number;
        hd.PartitionStart = start_lba;
        hd.PartitionSize = size_lba;
        copy_bytes(hd.Signature, &part_uuid, 16);
        hd.MBRType = 2; // GPT
        hd.SignatureType = SIGNATURE_TYPE_GUID;
        // The first four bytes of the structure are its node header, which node() writes itself,
        // so only the fields after it become the payload.
        return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<uint8_t *>(&hd) + 4, sizeof(hd) - 4);
}

DevicePath &DevicePath::hard_drive_mbr(uint32_t partition_number, uint64_t start_lba, uint64_t size_lba,
                                       uint32_t disk_signature) {
        HARDDRIVE_DEVICE_PATH hd{};
        hd.PartitionNumber = partition_number;
        hd.PartitionStart = start_lba;
        hd.PartitionSize = size_lba;
        copy_bytes(hd.Signature, &disk_signature, 4);
        hd.MBRType = 1;
        hd.SignatureType = SIGNATURE_TYPE_MBR;
        return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<uint8_t *>(&hd) + 4, sizeof(hd) - 4);
}

DevicePath &DevicePath::uri(const std::string &uri) {
        return node(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri.data(), uri.size());
}

DevicePath &DevicePath::vendor(uint8_t type, const EFI_GUID &guid) {
        // Vendor nodes: subtype 3 under media, 10 under messaging, 4 under hardware.
        uint8_t subtype = type == MEDIA_DEVICE_PATH ? MEDIA_VENDOR_DP : type == MESSAGING_DEVICE_PATH ? 10 : 4;
        return node(type, subtype, &guid, sizeof guid);
}

DevicePath &DevicePath::pci(uint8_t function, uint8_t device) {
        // Stored function first, then device; the text protocol prints them as
        // Pci(device,function).
        uint8_t payload[2] = { function, device };
        return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, payload, sizeof payload);
}

DevicePath &DevicePath::append(const DevicePath &other) {
        // Copies the other path's nodes without its end node, so the result still has exactly one
        // end node.
        bytes_.insert(bytes_.end() - 4, other.bytes_.begin(), other.bytes_.end() - 4);
        return *this;
}

} // namespace fakefw
