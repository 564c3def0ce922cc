/*
 * Serves an in-memory tree of FuzzNode entries through the UEFI simple file system and file
 * protocols, so a target can open, list, read and write files as it would on a real volume. Nodes
 * are owned by one vector and linked into parent and child lists; each open handle is a heap
 * Handle whose first member is the protocol table handed to the caller, kept in a set of live
 * handles. Every file call maps its protocol pointer back through that set, so a call on a closed
 * or unknown handle aborts. fuzz_volume_reset must run before nodes are added or the volume is
 * installed, since it creates the root and fills the OpenVolume table.
 */
#include "fuzz-volume.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>

#include "fuzz-firmware.h"

namespace {

// One open file or directory; a separate Handle per Open, so two opens of one node keep separate
// positions and listing cursors.
struct Handle {
        EFI_FILE_PROTOCOL proto; // first: the stub holds a pointer to it
        FuzzNode *node;
        uint64_t position;
        size_t entry;          // directories: the next entry listed
        bool asked_regrow;     // directories: this entry was answered with the fault's size
        bool writable;
        // Read calls counted against read_fail_at; it only advances while that fault is set.
        uint32_t reads;
};

// Owns every node; FuzzNode pointers stay valid until the next reset.
std::vector<std::unique_ptr<FuzzNode>> nodes;
// The handles open now; live() checks membership before any field is touched.
std::set<Handle *> handles;
FuzzNode *root;
bool read_only;
EFI_STATUS open_volume_status;
size_t relative_root_opens;
// One table shared by every install; OpenVolume opens a new root handle on each call.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL simple_fs;

// Aborting turns a broken protocol rule into a crash that the fuzzer reports.
[[noreturn]] void fail(const char *what) {
        fprintf(stderr, "fuzz volume: %s\n", what);
        abort();
}

Handle *live(EFI_FILE_PROTOCOL *self) {
        Handle *h = reinterpret_cast<Handle *>(self);
        // The cast is only compared, never dereferenced, until the set confirms it, so a closed
        // handle aborts here rather than being read after delete.
        if (!self || !handles.count(h))
                fail("a file call on a handle that is not open");
        return h;
}

// Only ASCII letters fold; any other code unit must match exactly.
char16_t fold(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

bool same_name(const std::u16string &a, const std::u16string &b) {
        if (a.size() != b.size())
                return false;
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i]) != fold(b[i]))
                        return false;
        return true;
}

FuzzNode *resolve(FuzzNode *start, const std::u16string &path) {
        // A leading backslash starts at the root, anything else at the handle's node. Example:
        // from root, "EFI\\..\\boot" goes to EFI, back to root, then to the first child named
        // "boot" in any ASCII case.
        FuzzNode *node = !path.empty() && path[0] == u'\\' ? root : start;
        size_t i = 0;
        // The `<=` lets the last part, which has no trailing backslash, be handled when find
        // returns npos.
        while (i <= path.size()) {
                size_t j = path.find(u'\\', i);
                if (j == std::u16string::npos)
                        j = path.size();
                std::u16string part = path.substr(i, j - i);
                i = j + 1;
                // Empty and "." parts are skipped before the directory check, so "file\\" still
                // resolves to the file, while "file\\x" fails.
                if (part.empty() || part == u".")
                        continue;
                if (!node->directory)
                        return nullptr;
                if (part == u"..") {
                        // ".." at the root fails instead of staying there.
                        if (!node->parent)
                                return nullptr;
                        node = node->parent;
                        continue;
                }
                FuzzNode *next = nullptr;
                // With duplicate names the first child added wins.
                for (FuzzNode *c : node->children)
                        if (same_name(c->name, part)) {
                                next = c;
                                break;
                        }
                if (!next)
                        return nullptr;
                node = next;
        }
        return node;
}

EFI_STATUS EFIAPI f_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, uint64_t, uint64_t);
EFI_STATUS EFIAPI f_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS EFIAPI f_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
EFI_STATUS EFIAPI f_write(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer);
EFI_STATUS EFIAPI f_get_position(EFI_FILE_PROTOCOL *self, uint64_t *position);
EFI_STATUS EFIAPI f_set_position(EFI_FILE_PROTOCOL *self, uint64_t position);
EFI_STATUS EFIAPI f_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);
EFI_STATUS EFIAPI f_flush(EFI_FILE_PROTOCOL *self);

EFI_STATUS EFIAPI f_unused(EFI_FILE_PROTOCOL *) {
        fail("a file call this volume does not offer");
}

EFI_STATUS EFIAPI f_set_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const void *) {
        fail("SetInfo on the boot volume");
}

Handle *open_handle(FuzzNode *node, bool writable) {
        // Value-initialized: position, entry, reads and regrow start at zero.
        auto *h = new Handle{};
        h->proto.Revision = 0x00010000;
        h->proto.Open = f_open;
        h->proto.Close = f_close;
        h->proto.Delete = f_unused;
        h->proto.Read = f_read;
        h->proto.Write = f_write;
        h->proto.GetPosition = f_get_position;
        h->proto.SetPosition = f_set_position;
        h->proto.GetInfo = f_get_info;
        h->proto.SetInfo = f_set_info;
        h->proto.Flush = f_flush;
        h->node = node;
        h->writable = writable;
        handles.insert(h);
        return h;
}

EFI_STATUS EFIAPI f_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name, uint64_t mode,
                         uint64_t) {
        Handle *h = live(self);
        if (!new_handle || !name)
                return EFI_INVALID_PARAMETER;
        // Only read, read-write and read-write-create are accepted; create without write is
        // refused.
        if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
            mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
                return EFI_INVALID_PARAMETER;
        std::u16string path(name);
        // Counted before resolving, so opens that then fail are counted too.
        if (h->node == root && (path.empty() || path[0] != u'\\'))
                relative_root_opens++;
        FuzzNode *node = resolve(h->node, path);
        bool writable = mode & EFI_FILE_MODE_WRITE;
        if (!node)
                return (mode & EFI_FILE_MODE_CREATE) && read_only ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
        if (writable && read_only)
                return EFI_WRITE_PROTECTED;
        if (node->faults.open_status != EFI_SUCCESS) {
                // A handle handed out with an error is still live and counts until closed.
                if (node->faults.handle_on_open_error)
                        *new_handle = &open_handle(node, writable)->proto;
                return node->faults.open_status;
        }
        *new_handle = &open_handle(node, writable)->proto;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_close(EFI_FILE_PROTOCOL *self) {
        Handle *h = live(self);
        // Erased before delete, so a second Close on the same pointer fails in live().
        handles.erase(h);
        delete h;
        return EFI_SUCCESS;
}

// The information record of a node as the volume reports it (Size and FileSize as the faults say).
std::vector<uint8_t> info_record(const FuzzNode *node, bool terminated, int64_t size_delta, int64_t file_size_delta) {
        // The record is the 80-byte EFI_FILE_INFO header plus the UTF-16 name. Example: name "a"
        // terminated gives 84 bytes; with size_delta -4 Size is 80 and the resize below cuts the
        // name off, with +4 it is padded with zeros.
        size_t name_bytes = node->name.size() * 2 + (terminated ? 2 : 0);
        std::vector<uint8_t> rec(offsetof(EFI_FILE_INFO, FileName) + name_bytes, 0);
        EFI_FILE_INFO info = {};
        int64_t record_size = (int64_t) rec.size() + size_delta;
        info.Size = record_size < 0 ? 0 : (uint64_t) record_size;
        int64_t file_size = (int64_t) node->content.size() + file_size_delta;
        info.FileSize = node->directory ? 0 : (uint64_t) file_size;
        info.PhysicalSize = info.FileSize;
        info.Attribute = node->directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
        memcpy(rec.data(), &info, offsetof(EFI_FILE_INFO, FileName));
        for (size_t i = 0; i < node->name.size(); i++) {
                rec[80 + 2 * i] = (uint8_t) node->name[i];
                rec[80 + 2 * i + 1] = (uint8_t) (node->name[i] >> 8);
        }
        // Resizing to Size keeps the returned length equal to what the record claims.
        rec.resize(info.Size, 0);
        return rec;
}

EFI_STATUS EFIAPI f_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        Handle *h = live(self);
        if (!size)
                return EFI_INVALID_PARAMETER;
        FuzzNode *node = h->node;
        const FuzzNodeFaults &f = node->faults;

        if (node->directory) {
                // Past the last entry a directory read returns size 0, which ends a listing.
                if (h->entry >= node->children.size()) {
                        *size = 0;
                        return EFI_SUCCESS;
                }
                // The regrow answer comes whatever the buffer size, once per entry; asked_regrow
                // is cleared only when the entry is delivered.
                if (f.regrow_size && !h->asked_regrow) {
                        h->asked_regrow = true;
                        *size = f.regrow_size;
                        return EFI_BUFFER_TOO_SMALL;
                }
                std::vector<uint8_t> rec = info_record(node->children[h->entry], !f.name_unterminated,
                                                       f.record_size_delta, 0);
                // Too small a buffer reports the needed size and leaves the cursor, so a retry
                // gets the same entry.
                if (*size < rec.size()) {
                        *size = rec.size();
                        return EFI_BUFFER_TOO_SMALL;
                }
                if (!buffer)
                        return EFI_INVALID_PARAMETER;
                // A failed read does not advance entry; only the n-th counted call fails, later
                // ones succeed.
                if (f.read_fail_at && ++h->reads == f.read_fail_at)
                        return f.read_status ? f.read_status : EFI_DEVICE_ERROR;
                memcpy(buffer, rec.data(), rec.size());
                *size = rec.size();
                h->entry++;
                h->asked_regrow = false;
                return EFI_SUCCESS;
        }

        if (f.read_fail_at && ++h->reads == f.read_fail_at)
                return f.read_status ? f.read_status : EFI_DEVICE_ERROR;
        // Position may lie past the end (SetPosition allows it), which leaves 0 bytes. Example: 10
        // bytes, position 4, *size 100, read_chunk_max 3 gives 3 bytes and position 7.
        uint64_t left = h->position < node->content.size() ? node->content.size() - h->position : 0;
        uint64_t n = *size < left ? *size : left;
        if (f.read_chunk_max && n > f.read_chunk_max)
                n = f.read_chunk_max;
        // A null buffer is only refused when bytes would be copied.
        if (n && !buffer)
                return EFI_INVALID_PARAMETER;
        if (n)
                memcpy(buffer, node->content.data() + h->position, n);
        h->position += n;
        *size = n;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_write(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer) {
        Handle *h = live(self);
        if (!size || !buffer)
                return EFI_INVALID_PARAMETER;
        FuzzNode *node = h->node;
        if (node->directory)
                return EFI_UNSUPPORTED;
        if (!h->writable)
                return EFI_ACCESS_DENIED;
        // Checked in this order: directory, then handle mode, then the node's fault.
        if (node->faults.write_status != EFI_SUCCESS)
                return node->faults.write_status;
        uint64_t n = *size;
        if (node->faults.write_chunk_max && n > node->faults.write_chunk_max)
                n = node->faults.write_chunk_max;
        // A write past the end grows the file, as on FAT.
        if (h->position + n > node->content.size())
                node->content.resize(h->position + n, 0);
        memcpy(node->content.data() + h->position, buffer, n);
        h->position += n;
        // Counts every write that reaches here, including zero-length ones.
        node->writes++;
        *size = n;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_get_position(EFI_FILE_PROTOCOL *self, uint64_t *position) {
        Handle *h = live(self);
        if (!position)
                return EFI_INVALID_PARAMETER;
        if (h->node->directory)
                return EFI_UNSUPPORTED;
        *position = h->position;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_set_position(EFI_FILE_PROTOCOL *self, uint64_t position) {
        Handle *h = live(self);
        // The fault is checked first, so it applies to directories and files alike.
        if (h->node->faults.set_position_status != EFI_SUCCESS)
                return h->node->faults.set_position_status;
        if (h->node->directory) {
                if (position != 0)
                        return EFI_UNSUPPORTED;
                // Only a rewind to 0 is allowed on a directory; asked_regrow is left as it was.
                h->entry = 0;
                return EFI_SUCCESS;
        }
        // UINT64_MAX seeks to the end of the file; any other value is stored as given.
        h->position = position == UINT64_MAX ? h->node->content.size() : position;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
        Handle *h = live(self);
        if (!type || !size)
                return EFI_INVALID_PARAMETER;
        if (!(*type == EFI_FILE_INFO_ID))
                return EFI_UNSUPPORTED;
        if (h->node->faults.info_status != EFI_SUCCESS)
                return h->node->faults.info_status;
        // Unlike listing records, this one is always terminated with an honest Size; only FileSize
        // is skewed, and directories report 0.
        std::vector<uint8_t> rec = info_record(h->node, true, 0, h->node->faults.info_size_delta);
        if (*size < rec.size()) {
                *size = rec.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        memcpy(buffer, rec.data(), rec.size());
        *size = rec.size();
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI f_flush(EFI_FILE_PROTOCOL *self) {
        Handle *h = live(self);
        // The fault status, EFI_SUCCESS unless set.
        return h->node->faults.flush_status;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root_handle) {
        if (!root_handle)
                return EFI_INVALID_PARAMETER;
        if (open_volume_status != EFI_SUCCESS)
                return open_volume_status;
        *root_handle = &open_handle(root, false)->proto;
        return EFI_SUCCESS;
}

} // namespace

void fuzz_volume_reset(bool ro) {
        // Open handles are deleted without Close; clearing the set makes any later call on them
        // abort in live().
        for (Handle *h : handles)
                delete h;
        handles.clear();
        nodes.clear();
        read_only = ro;
        open_volume_status = EFI_SUCCESS;
        relative_root_opens = 0;
        // The new root has no parent and no name, and all its faults are zero.
        nodes.push_back(std::make_unique<FuzzNode>());
        root = nodes.back().get();
        root->directory = true;
        simple_fs = { 0x00010000, open_volume };
}

FuzzNode *fuzz_volume_root(void) {
        return root;
}

FuzzNode *fuzz_volume_add(FuzzNode *dir, const std::u16string &name, bool directory, const uint8_t *data, size_t size) {
        nodes.push_back(std::make_unique<FuzzNode>());
        FuzzNode *n = nodes.back().get();
        n->name = name;
        n->directory = directory;
        // A null data pointer leaves the content empty.
        if (data)
                n->content.assign(data, data + size);
        n->parent = dir;
        // Appended, so listings follow the order of adds.
        dir->children.push_back(n);
        return n;
}

FuzzNode *fuzz_volume_lookup(const std::u16string &path) {
        return resolve(root, path);
}

EFI_HANDLE fuzz_volume_install(const EFI_DEVICE_PATH_PROTOCOL *device_path) {
        EFI_HANDLE h = fuzz_firmware_install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &simple_fs);
        // The device path pointer is stored, not copied; the caller keeps it alive. Each call adds
        // a new handle over the same tree.
        fuzz_firmware_install_protocol(h, EFI_DEVICE_PATH_PROTOCOL::guid, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path));
        return h;
}

void fuzz_volume_fail_open_volume(EFI_STATUS status) {
        open_volume_status = status;
}

size_t fuzz_volume_open_handles(void) {
        return handles.size();
}

size_t fuzz_volume_relative_root_opens(void) {
        return relative_root_opens;
}
