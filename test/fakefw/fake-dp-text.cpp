// The fake device-path-to-text protocol.
#include "fake-dp-text.h"

#include <cstdio>

#include "fakefw-internal.h"

namespace fakefw {

namespace {

constexpr uint8_t HW_PCI_DP = 0x01;
constexpr uint8_t HW_VENDOR_DP = 0x04;
constexpr uint8_t MSG_VENDOR_DP = 0x0a;

// Only one instance may exist at a time; the protocol callbacks carry no per-instance pointer, so
// they reach it through here.
FakeDevicePathToText *g_installed = nullptr;

std::u16string widen(const std::string &s) {
        // Each byte becomes one UTF-16 unit, so text passed here is taken as ASCII.
        return std::u16string(s.begin(), s.end());
}

std::string upper_guid(const uint8_t *bytes) {
        EFI_GUID g;
        copy_bytes(&g, bytes, sizeof g);
        std::string s = guid_to_string(g);
        // Only the hex letters are raised; digits and dashes stay as guid_to_string wrote them.
        for (char &c : s)
                if (c >= 'a' && c <= 'f')
                        c = (char) (c - 'a' + 'A');
        return s;
}

std::string hex_bytes(const uint8_t *p, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
                // Two uppercase hex digits per byte: 0x0a, 0xff gives "0AFF".
                snprintf(b, sizeof b, "%02X", p[i]);
                s += b;
        }
        return s;
}

uint64_t le(const uint8_t *p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= (uint64_t) p[i] << (8 * i);
        return v;
}

CHAR16 *EFIAPI convert_node(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
        Firmware::current()->note("DevicePathToText.ConvertDeviceNodeToText");
        // With no instance installed the call is still noted but answers null.
        return g_installed ? g_installed->answer_for(node, false, display_only, allow_shortcuts) : nullptr;
}

CHAR16 *EFIAPI convert_path(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
        Firmware::current()->note("DevicePathToText.ConvertDevicePathToText");
        return g_installed ? g_installed->answer_for(path, true, display_only, allow_shortcuts) : nullptr;
}

} // namespace

std::u16string FakeDevicePathToText::node_text(const EFI_DEVICE_PATH_PROTOCOL *node) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(node);
        size_t len = device_path_node_length(node);
        const uint8_t *data = p + 4;
        // n is the payload length after the 4-byte header, zero for a node no longer than its
        // header.
        size_t n = len > 4 ? len - 4 : 0;
        char buf[160];

        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                std::u16string name;
                // Reads UTF-16LE units until a NUL or the payload's end; an odd trailing byte is
                // ignored.
                for (size_t i = 0; i + 1 < n; i += 2) {
                        char16_t c = (char16_t) le(data + i, 2);
                        if (!c)
                                break;
                        name.push_back(c);
                }
                return name;
        }
        // Decoded only when the node is long enough for the whole structure; shorter ones fall
        // through to the generic form.
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP && len >= sizeof(HARDDRIVE_DEVICE_PATH)) {
                unsigned number = (unsigned) le(p + 4, 4);
                unsigned long long start = le(p + 8, 8), size = le(p + 16, 8);
                std::string signature = "0,0";
                // The signature type byte at offset 41 picks the form, and any other value prints
                // 0,0; hard_drive(1, 2048, 4096, g) reads back as HD(1,GPT,<g in upper
                // case>,0x800,0x1000).
                if (p[41] == SIGNATURE_TYPE_GUID)
                        signature = "GPT," + upper_guid(p + 24);
                else if (p[41] == SIGNATURE_TYPE_MBR) {
                        snprintf(buf, sizeof buf, "MBR,0x%08X", (unsigned) le(p + 24, 4));
                        signature = buf;
                }
                snprintf(buf, sizeof buf, "HD(%u,%s,0x%llX,0x%llX)", number, signature.c_str(), start, size);
                return widen(buf);
        }
        if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP && n == 2) {
                // The payload holds function then device and prints device first: pci(0, 2) gives
                // Pci(0x2,0x0).
                snprintf(buf, sizeof buf, "Pci(0x%X,0x%X)", data[1], data[0]);
                return widen(buf);
        }
        // The URI bytes are taken as they are, n of them, with no terminator looked for.
        if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_URI_DP)
                return widen("Uri(" + std::string(data, data + n) + ")");
        bool vendor = (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_VENDOR_DP) ||
                      (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_VENDOR_DP) ||
                      (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_VENDOR_DP);
        if (vendor && n >= 16) {
                const char *kind = node->Type == HARDWARE_DEVICE_PATH    ? "VenHw"
                                   : node->Type == MESSAGING_DEVICE_PATH ? "VenMsg"
                                                                         : "VenMedia";
                // Payload bytes after the GUID are appended in hex after a comma.
                std::string extra = n > 16 ? "," + hex_bytes(data + 16, n - 16) : "";
                return widen(std::string(kind) + "(" + upper_guid(data) + extra + ")");
        }
        // Anything else, including recognised kinds with unexpected lengths, prints as
        // Path(type,subtype) with its payload in hex.
        snprintf(buf, sizeof buf, "Path(%u,%u", node->Type, node->SubType);
        return widen(std::string(buf) + (n ? "," + hex_bytes(data, n) : "") + ")");
}

std::u16string FakeDevicePathToText::path_text(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        std::u16string text;
        bool instance_start = true;
        for (const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);;) {
                auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
                size_t len = device_path_node_length(node);
                // Stops at the end of the whole path, or at a node shorter than its header, which
                // would otherwise never advance.
                if ((node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) || len < 4)
                        return text;
                // Instances are separated by a comma and nodes within an instance by a slash, so a
                // PCI node then a file node read as Pci(0x2,0x0)/ followed by the file name.
                if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
                        text += u",";
                        instance_start = true;
                } else {
                        if (!instance_start)
                                text += u"/";
                        text += node_text(node);
                        instance_start = false;
                }
                p += len;
        }
}

FakeDevicePathToText::FakeDevicePathToText(Firmware &fw) : fw_(fw) {
        // A second instance would overwrite g_installed, so it is refused.
        if (g_installed)
                throw std::runtime_error("only one fake device-path-to-text protocol at a time");
        proto.ConvertDeviceNodeToText = convert_node;
        proto.ConvertDevicePathToText = convert_path;
        handle_ = fw.install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL::guid, &proto);
        g_installed = this;
}

FakeDevicePathToText::~FakeDevicePathToText() {
        // Uninstalls from the handle made in the constructor and clears g_installed, after which
        // both callbacks answer null.
        fw_.uninstall_protocol(handle_, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL::guid);
        g_installed = nullptr;
}

CHAR16 *FakeDevicePathToText::answer_for(const EFI_DEVICE_PATH_PROTOCOL *dp, bool whole_path, BOOLEAN display_only,
                                         BOOLEAN allow_shortcuts) {
        // Every call is recorded, including ones with a null path and ones answered null.
        calls.push_back({ dp, whole_path, display_only, allow_shortcuts });
        // UEFI: no path, no text.
        if (!dp || answer == Answer::NONE)
                return nullptr;
        // EMPTY gives an allocated empty string, GIVEN the text in given; otherwise the text is
        // built from the whole path or from the single node.
        std::u16string text = answer == Answer::EMPTY  ? u""
                              : answer == Answer::GIVEN ? given
                              : whole_path              ? path_text(dp)
                                                        : node_text(dp);
        // Pool memory from the firmware's own allocator: counted, and a leak when the caller keeps it.
        void *p = nullptr;
        // The terminator is included: "ab" takes 3 units, 6 bytes.
        size_t bytes = (text.size() + 1) * sizeof(CHAR16);
        // An allocation refused by the firmware yields null, just as NONE does.
        if (fw_.allocate_pool(EfiBootServicesData, bytes, &p) != EFI_SUCCESS)
                return nullptr;
        copy_bytes(p, text.c_str(), bytes);
        return static_cast<CHAR16 *>(p);
}

} // namespace fakefw
