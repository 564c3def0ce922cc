// The in-memory volume: a simple file system protocol and file handles over a tree of nodes, with FAT's
// case-insensitive names and a directory order nobody may rely on.
#include <ostream>

#include "fakefw-internal.h"

namespace fakefw {

namespace {

// Shared by every Firmware in the process; new_open_file pre-increments it, so the first handle
// gets serial 1 and later ones keep counting up rather than restarting.
uint64_t g_file_serial = 0;

// Advances the caller's state by a fixed step and returns a mixed value from it, so the same
// starting state always yields the same sequence.
uint64_t splitmix(uint64_t &s) {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
}

// Either slash separates, and empty parts are dropped: "\\a//b\\" gives {"a", "b"}, while "" or
// "\\" gives no parts. "." and ".." stay as parts for the caller to handle.
std::vector<std::u16string> split_path(const std::u16string &path) {
        std::vector<std::u16string> parts;
        std::u16string cur;
        for (char16_t c : path) {
                if (c == u'\\' || c == u'/') {
                        if (!cur.empty())
                                parts.push_back(cur);
                        cur.clear();
                } else
                        cur.push_back(c);
        }
        if (!cur.empty())
                parts.push_back(cur);
        return parts;
}

// Walks up to the node with no parent, prepending "\\name" at each step, so c under b under a
// gives "\\a\\b\\c" and the root itself gives "\\".
std::string node_path(const Node *n) {
        std::u16string p;
        for (; n && n->parent; n = n->parent)
                p = u"\\" + n->name + p;
        return u16_to_utf8(p.empty() ? u"\\" : p);
}

// Every protocol entry point starts here; with no current firmware it throws rather than returning
// a status.
Firmware *fw() {
        Firmware *f = Firmware::current();
        if (!f)
                throw std::runtime_error("file protocol used with no fake firmware installed");
        return f;
}

// Fixed part plus the name and its terminator in UTF-16: a two-character name adds 3 * 2 = 6
// bytes.
size_t info_size(const std::u16string &name) {
        return sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16);
}

void fill_info(EFI_FILE_INFO *info, const Node *n, const std::u16string &name, const EFI_TIME &t, bool listing) {
        size_t size = info_size(name);
        fill_bytes(info, 0, sizeof(EFI_FILE_INFO));
        info->Size = size;
        // reported_size overrides the real data size; for a directory entry, listed_size overrides
        // that in turn, so a listing and GetInfo can disagree on one file.
        uint64_t file_size = n->reported_size.value_or(n->data.size());
        if (listing)
                file_size = n->listed_size.value_or(file_size);
        info->FileSize = n->directory ? 0 : file_size;
        // Directories report FileSize 0 and PhysicalSize 4096; a file's physical size is its real
        // data size rounded up to 4096, so 5000 bytes gives 8192 and 0 bytes gives 0.
        info->PhysicalSize = n->directory ? 4096 : (n->data.size() + 4095) & ~(uint64_t) 4095;
        info->CreateTime = t;
        info->LastAccessTime = t;
        info->ModificationTime = t;
        info->Attribute = n->attribute | (n->directory ? EFI_FILE_DIRECTORY : 0);
        // FileName follows the fixed part; it may be unaligned for the caller's buffer, so write bytes.
        uint8_t *p = reinterpret_cast<uint8_t *>(info) + sizeof(EFI_FILE_INFO);
        // Writes the name plus its null terminator, low byte first.
        for (size_t i = 0; i <= name.size(); i++) {
                char16_t c = i < name.size() ? name[i] : 0;
                p[2 * i] = (uint8_t) c;
                p[2 * i + 1] = (uint8_t) (c >> 8);
        }
}

// Rebuilds the entries and resets the read index. Children are shuffled with a seed made from the
// volume seed and this handle's path, so reopening one directory repeats its order while different
// directories get different orders.
void build_listing(OpenFile *f) {
        f->listing.clear();
        f->listing_names.clear();
        f->dir_index = 0;
        Node *d = f->node;
        // The root has no parent, so it never lists "." and ".."; when added, they stay first and
        // are left out of the shuffle.
        if (d->parent && f->vol->dot_entries) {
                f->listing.push_back(d);
                f->listing_names.push_back(u".");
                f->listing.push_back(d->parent);
                f->listing_names.push_back(u"..");
        }
        size_t first = f->listing.size();
        for (auto &c : d->children) {
                f->listing.push_back(c.get());
                f->listing_names.push_back(c->name);
        }
        // Folds each path byte into the seed as s * 131 + byte.
        uint64_t s = f->vol->seed;
        for (char c : f->path)
                s = s * 131 + (uint8_t) c;
        // Shuffles from the back: with three children and first 0, i = 3 swaps slot 2 with a slot
        // in 0..2, then i = 2 swaps slot 1 with slot 0 or 1, and the loop stops.
        for (size_t i = f->listing.size(); i > first + 1; i--) {
                size_t j = first + splitmix(s) % (i - first);
                std::swap(f->listing[i - 1], f->listing[j]);
                // Both vectors get the same swap so each name stays paired with its node.
                std::swap(f->listing_names[i - 1], f->listing_names[j]);
        }
}

// Declares f and returns EFI_INVALID_PARAMETER from the enclosing entry point when the handle is
// unknown or closed; open_file_rec has already reported that as a violation.
#define FILE_OR_FAIL(self, f)                                \
        OpenFile *f = fw()->open_file_rec(self);             \
        if (!f)                                              \
                return EFI_INVALID_PARAMETER;

// Resolves the name from the directory of self, or from the parent of self when it is a file, or
// from the root when the name starts with a slash. Only the last part may be created, and only in
// create mode.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
                            uint64_t open_mode, uint64_t attributes) {
        Firmware *fwp = fw();
        fwp->note("File.Open");
        FILE_OR_FAIL(self, f);
        if (!new_handle || !file_name)
                return EFI_INVALID_PARAMETER;
        const uint64_t R = EFI_FILE_MODE_READ, W = EFI_FILE_MODE_WRITE, C = EFI_FILE_MODE_CREATE;
        // Exactly three modes pass: read, read-write, and read-write-create; write alone or
        // read-create fails.
        if (open_mode != R && open_mode != (R | W) && open_mode != (R | W | C))
                return EFI_INVALID_PARAMETER;
        Volume *vol = f->vol;
        // A write mode on a read-only volume is refused before any lookup.
        if ((open_mode & W) && vol->read_only)
                return EFI_WRITE_PROTECTED;

        std::u16string name = u16_from(file_name, 32768);
        Node *n = f->node->directory ? f->node : f->node->parent;
        if (!name.empty() && (name[0] == u'\\' || name[0] == u'/'))
                n = &vol->root();
        auto parts = split_path(name);
        for (size_t i = 0; i < parts.size(); i++) {
                const std::u16string &part = parts[i];
                bool last = i + 1 == parts.size();
                if (part == u".")
                        continue;
                // ".." at the root fails rather than staying at the root.
                if (part == u"..") {
                        if (!n->parent)
                                return EFI_NOT_FOUND;
                        n = n->parent;
                        continue;
                }
                // Checked only after "." and "..", so a file stops the walk only when a real name
                // follows it.
                if (!n->directory)
                        return EFI_NOT_FOUND;
                // Matching is by fold_equal in find_child, so differently cased names find the
                // same node.
                Node *c = n->find_child(part);
                if (!c) {
                        if (!last || !(open_mode & C))
                                return EFI_NOT_FOUND;
                        // The directory bit of attributes decides the node's kind, and the
                        // remaining bits are stored as its attribute.
                        auto node = std::make_unique<Node>();
                        node->name = part;
                        node->directory = (attributes & EFI_FILE_DIRECTORY) != 0;
                        node->attribute = attributes & ~EFI_FILE_DIRECTORY;
                        node->parent = n;
                        c = node.get();
                        n->children.push_back(std::move(node));
                }
                n = c;
        }
        // An injected open error normally returns with no handle; with open_error_gives_handle,
        // the caller gets both a handle and the error status.
        if (n->open_error != EFI_SUCCESS && !n->open_error_gives_handle)
                return n->open_error;
        OpenFile *nf = fwp->new_open_file(vol, n, open_mode);
        *new_handle = &nf->proto;
        return n->open_error;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
        Firmware *fwp = fw();
        fwp->note("File.Close");
        OpenFile *f = fwp->open_file_rec(self);
        if (!f)
                return EFI_INVALID_PARAMETER;
        // The record stays in files_ flagged as closed, so a second Close or a later call on it is
        // reported by open_file_rec.
        fwp->file_closed(f);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *self) {
        Firmware *fwp = fw();
        fwp->note("File.Delete");
        FILE_OR_FAIL(self, f);
        // The handle is closed before the checks, so it is gone even when the call ends in a
        // delete warning.
        fwp->file_closed(f);
        Node *n = f->node;
        // The root, a read-only volume, or a handle without write mode yields a warning instead of
        // a deletion.
        if (f->vol->read_only || !n->parent || !(f->mode & EFI_FILE_MODE_WRITE))
                return EFI_WARN_DELETE_FAILURE;
        auto &siblings = n->parent->children;
        for (size_t i = 0; i < siblings.size(); i++)
                if (siblings[i].get() == n) {
                        // The node is moved into deleted_ rather than freed, so other open handles
                        // that point at it keep a live node.
                        f->vol->deleted_.push_back(std::move(siblings[i]));
                        siblings.erase(siblings.begin() + (ptrdiff_t) i);
                        break;
                }
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer) {
        Firmware *fwp = fw();
        fwp->note("File.Read");
        FILE_OR_FAIL(self, f);
        if (!buffer_size)
                return EFI_INVALID_PARAMETER;
        Node *n = f->node;
        // A directory gives one entry per call. Once the listing runs out, it returns success with
        // size 0, and a too-small buffer reports the needed size without advancing.
        if (n->directory) {
                if (f->dir_index >= f->listing.size()) {
                        *buffer_size = 0;
                        return EFI_SUCCESS;
                }
                const std::u16string &name = f->listing_names[f->dir_index];
                size_t need = info_size(name);
                if (*buffer_size < need) {
                        *buffer_size = need;
                        return EFI_BUFFER_TOO_SMALL;
                }
                if (!buffer)
                        return EFI_INVALID_PARAMETER;
                // An injected directory error applies from entry index fail_read_at on, and only
                // after the size check passes.
                if (n->read_error != EFI_SUCCESS && f->dir_index >= n->fail_read_at)
                        return n->read_error;
                fill_info(static_cast<EFI_FILE_INFO *>(buffer), f->listing[f->dir_index], name, fwp->time, true);
                *buffer_size = need;
                f->dir_index++;
                return EFI_SUCCESS;
        }
        // SetPosition can leave pos past the end; pos equal to the size reads 0 bytes with
        // success.
        if (f->pos > n->data.size())
                return EFI_DEVICE_ERROR; // reading past the end
        uint64_t left = n->data.size() - f->pos;
        uint64_t count = *buffer_size < left ? *buffer_size : left;
        // A max_read_chunk of 0 means no limit; otherwise reads come back short.
        if (n->max_read_chunk && count > n->max_read_chunk)
                count = n->max_read_chunk;
        // Reads stop exactly at fail_read_at: with 100 bytes, fail_read_at 60, pos 50 and a
        // 32-byte buffer, this read returns 10 bytes and the next returns the error with size 0.
        if (n->read_error != EFI_SUCCESS) {
                if (f->pos >= n->fail_read_at) {
                        *buffer_size = 0;
                        return n->read_error;
                }
                if (count > n->fail_read_at - f->pos)
                        count = n->fail_read_at - f->pos;
        }
        // A null buffer is accepted only when there is nothing to copy.
        if (count && !buffer)
                return EFI_INVALID_PARAMETER;
        copy_bytes(buffer, n->data.data() + f->pos, count);
        f->pos += count;
        *buffer_size = count + n->read_reports_extra;
        return EFI_SUCCESS;
}

// Writes, flushes and seeks keep their order on the node, so a test can see what an interruption at
// any point would have left in the file.
EFI_STATUS record(OpenFile *f, FileOp::Kind kind, uint64_t position, uint64_t length, EFI_STATUS status) {
        // Returns the status unchanged, so an entry point can record and return in one step.
        f->node->ops.push_back({ kind, position, length, status });
        return status;
}

// Checks run in order: directory, read-only volume, handle mode, then the injected write error,
// which also reports 0 bytes written.
EFI_STATUS write_file(OpenFile *f, UINTN *buffer_size, const void *buffer) {
        Node *n = f->node;
        if (n->directory)
                return EFI_UNSUPPORTED;
        if (f->vol->read_only)
                return EFI_WRITE_PROTECTED;
        if (!(f->mode & EFI_FILE_MODE_WRITE))
                return EFI_ACCESS_DENIED;
        if (n->write_error != EFI_SUCCESS) {
                *buffer_size = 0;
                return n->write_error;
        }
        // Shrinking *buffer_size tells the caller how much was really written.
        if (n->max_write_chunk && *buffer_size > n->max_write_chunk)
                *buffer_size = n->max_write_chunk;
        uint64_t end = f->pos + *buffer_size;
        // Writing past the end zero-fills the gap: at pos 10 on an empty file, a 4-byte write
        // leaves 14 bytes, with 0..9 zero.
        if (end > n->data.size())
                n->data.resize(end, 0);
        copy_bytes(n->data.data() + f->pos, buffer, *buffer_size);
        f->pos = end;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const void *buffer) {
        Firmware *fwp = fw();
        fwp->note("File.Write");
        FILE_OR_FAIL(self, f);
        if (!buffer_size || (*buffer_size && !buffer))
                return EFI_INVALID_PARAMETER;
        // Captured before write_file changes pos and *buffer_size, so the op keeps the requested
        // position and length.
        uint64_t position = f->pos, length = *buffer_size;
        // Each write that passes the argument check is recorded, including refused and failed
        // ones.
        return record(f, FileOp::WRITE, position, length, write_file(f, buffer_size, buffer));
}

EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *self, uint64_t *position) {
        Firmware *fwp = fw();
        fwp->note("File.GetPosition");
        FILE_OR_FAIL(self, f);
        if (!position)
                return EFI_INVALID_PARAMETER;
        // Directories have no position to report.
        if (f->node->directory)
                return EFI_UNSUPPORTED;
        *position = f->pos;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *self, uint64_t position) {
        Firmware *fwp = fw();
        fwp->note("File.SetPosition");
        FILE_OR_FAIL(self, f);
        // For a directory only 0 is accepted; it rebuilds the listing, which gives the same order
        // for unchanged children but picks up added or deleted ones.
        if (f->node->directory) {
                if (position != 0)
                        return EFI_UNSUPPORTED;
                build_listing(f);
                return EFI_SUCCESS;
        }
        Node *n = f->node;
        // nth is this call's 1-based index among SET_POSITION ops already recorded, failed ones
        // included; fail_set_position_nth 0 makes every call fail.
        unsigned nth = 1;
        for (const FileOp &op : n->ops)
                nth += op.kind == FileOp::SET_POSITION;
        if (n->set_position_error != EFI_SUCCESS && (n->fail_set_position_nth == 0 || n->fail_set_position_nth == nth))
                return record(f, FileOp::SET_POSITION, position, 0, n->set_position_error);
        // UINT64_MAX moves to the end of the file; any other value is taken as given, even past
        // the end.
        f->pos = position == UINT64_MAX ? n->data.size() : position;
        return record(f, FileOp::SET_POSITION, position, 0, EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *buffer_size, void *buffer) {
        Firmware *fwp = fw();
        fwp->note("File.GetInfo");
        FILE_OR_FAIL(self, f);
        if (!type || !buffer_size)
                return EFI_INVALID_PARAMETER;
        if (!(*type == EFI_FILE_INFO_ID))
                return fwp->unsupported(("File.GetInfo " + guid_to_string(*type)).c_str());
        Node *n = f->node;
        if (n->getinfo_error != EFI_SUCCESS)
                return n->getinfo_error;
        // The root reports an empty name.
        std::u16string name = n->parent ? n->name : u"";
        size_t need = info_size(name);
        // The size check comes before the buffer check, so a caller can probe with size 0 and a
        // null buffer.
        if (*buffer_size < need) {
                *buffer_size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        fill_info(static_cast<EFI_FILE_INFO *>(buffer), n, name, fwp->time, false);
        *buffer_size = need;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN buffer_size, const void *buffer) {
        Firmware *fwp = fw();
        fwp->note("File.SetInfo");
        FILE_OR_FAIL(self, f);
        if (!type || !buffer || buffer_size < sizeof(EFI_FILE_INFO))
                return EFI_INVALID_PARAMETER;
        if (!(*type == EFI_FILE_INFO_ID))
                return fwp->unsupported(("File.SetInfo " + guid_to_string(*type)).c_str());
        if (f->vol->read_only)
                return EFI_WRITE_PROTECTED;
        if (!(f->mode & EFI_FILE_MODE_WRITE))
                return EFI_ACCESS_DENIED;
        // Only the size may change here; renames and attribute changes are not needed by the stub.
        EFI_FILE_INFO info;
        // Copied into a local so the caller's buffer need not be aligned for EFI_FILE_INFO.
        copy_bytes(&info, buffer, sizeof info);
        Node *n = f->node;
        // Of the whole info structure, only FileSize is used. A directory accepts 0 and changes
        // nothing.
        if (n->directory)
                return info.FileSize == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
        // Truncates or zero-extends the data; the handle's position is left alone.
        n->data.resize(info.FileSize, 0);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *self) {
        Firmware *fwp = fw();
        fwp->note("File.Flush");
        FILE_OR_FAIL(self, f);
        // The first failing check decides the status: read-only volume, then missing write mode,
        // then the node's injected flush_error. The op is recorded with the current position.
        EFI_STATUS status = f->vol->read_only                 ? EFI_WRITE_PROTECTED
                            : !(f->mode & EFI_FILE_MODE_WRITE) ? EFI_ACCESS_DENIED
                                                               : f->node->flush_error;
        return record(f, FileOp::FLUSH, f->pos, 0, status);
}

} // namespace

EFI_STATUS EFIAPI sfs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
        // Forwards to the current firmware, which finds the volume by the address of its protocol.
        return fw()->open_volume(self, root);
}

// Each OpenFile has its own table, and the entry points find their record by that table's address.
void init_file_protocol(EFI_FILE_PROTOCOL *p) {
        p->Revision = 0x00010000;
        p->Open = file_open;
        p->Close = file_close;
        p->Delete = file_delete;
        p->Read = file_read;
        p->Write = file_write;
        p->GetPosition = file_get_position;
        p->SetPosition = file_set_position;
        p->GetInfo = file_get_info;
        p->SetInfo = file_set_info;
        p->Flush = file_flush;
}

// gtest uses this to print FileOp values; kinds is indexed by op.kind, so its order must follow
// the FileOp::Kind values.
void PrintTo(const FileOp &op, std::ostream *os) {
        static const char *const kinds[] = { "Write", "Flush", "SetPosition" };
        *os << kinds[op.kind] << "(position " << op.position << ", length " << op.length << ") = 0x" << std::hex
            << op.status << std::dec;
}

// Linear search that returns the first child whose name matches by fold_equal.
Node *Node::find_child(const std::u16string &n) const {
        for (auto &c : children)
                if (fold_equal(c->name, n))
                        return c.get();
        return nullptr;
}

Volume::Volume(Firmware &f, uint64_t s) : seed(s), fw(f) {
        root_.directory = true;
        sfs.Revision = 0x00010000;
        sfs.OpenVolume = sfs_open_volume;
}

// Creates each missing directory along the path and reuses existing ones; an empty path returns
// the root, and a file in the way throws.
Node &Volume::add_dir(const std::u16string &path) {
        Node *n = &root_;
        for (auto &part : split_path(path)) {
                Node *c = n->find_child(part);
                if (!c) {
                        auto node = std::make_unique<Node>();
                        node->name = part;
                        node->directory = true;
                        node->parent = n;
                        c = node.get();
                        n->children.push_back(std::move(node));
                }
                if (!c->directory)
                        throw std::runtime_error("add_dir: a file is in the way: " + u16_to_utf8(path));
                n = c;
        }
        return *n;
}

// Creates the parent directories, then creates the file or replaces only its data, so any injected
// errors set on an existing node stay in place.
Node &Volume::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
        auto parts = split_path(path);
        if (parts.empty())
                throw std::runtime_error("add_file: empty path");
        std::u16string dir;
        for (size_t i = 0; i + 1 < parts.size(); i++)
                dir += u"\\" + parts[i];
        Node &d = add_dir(dir);
        Node *c = d.find_child(parts.back());
        if (!c) {
                auto node = std::make_unique<Node>();
                node->name = parts.back();
                node->parent = &d;
                c = node.get();
                d.children.push_back(std::move(node));
        }
        if (c->directory)
                throw std::runtime_error("add_file: a directory is in the way: " + u16_to_utf8(path));
        c->data = data;
        return *c;
}

Node &Volume::add_file(const std::u16string &path, const std::string &data) {
        return add_file(path, std::vector<uint8_t>(data.begin(), data.end()));
}

// Looks names up from the root with fold_equal; "." and ".." are matched as literal names, and an
// empty path gives the root.
Node *Volume::find(const std::u16string &path) {
        Node *n = &root_;
        for (auto &part : split_path(path)) {
                if (!n->directory)
                        return nullptr;
                n = n->find_child(part);
                if (!n)
                        return nullptr;
        }
        return n;
}

std::vector<uint8_t> Volume::contents(const std::u16string &path) {
        Node *n = find(path);
        // A missing path and an empty file both give an empty vector.
        return n ? n->data : std::vector<uint8_t>();
}

// ---- Firmware side ----

Volume &Firmware::add_volume(const DevicePath &path, uint64_t seed) {
        auto v = std::make_unique<Volume>(*this, seed);
        v->path = path;
        HandleRec *h = new_handle(false);
        // The volume's protocols live inside the volume, which volumes_ owns through unique_ptr,
        // so their addresses stay fixed after later volumes are added.
        h->protos.push_back({ EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &v->sfs, false });
        if (!path.empty())
                h->protos.push_back({ EFI_DEVICE_PATH_PROTOCOL::guid, v->path.get(), false });
        v->handle_ = h;
        volumes_.push_back(std::move(v));
        return *volumes_.back();
}

// Each call makes a new root handle, writable unless the volume is read-only; an injected
// open_volume_error returns with no handle.
EFI_STATUS Firmware::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs, EFI_FILE_PROTOCOL **root) {
        note("OpenVolume");
        if (!root)
                return EFI_INVALID_PARAMETER;
        for (auto &v : volumes_)
                if (&v->sfs == sfs) {
                        if (v->open_volume_error != EFI_SUCCESS)
                                return v->open_volume_error;
                        *root = &new_open_file(v.get(), &v->root_, EFI_FILE_MODE_READ |
                                                                           (v->read_only ? 0 : EFI_FILE_MODE_WRITE))
                                         ->proto;
                        return EFI_SUCCESS;
                }
        violation("OpenVolume on an unknown simple file system protocol");
        return EFI_INVALID_PARAMETER;
}

// What LoadImage does without a buffer: the file-path nodes below a volume's device name a file on it.
EFI_STATUS Firmware::read_file_by_path(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *rest,
                                       std::vector<uint8_t> *out) {
        // The loop does not break, so if several volumes share a device handle, the last one wins.
        Volume *vol = nullptr;
        for (auto &v : volumes_)
                if (v->handle_ == device)
                        vol = v.get();
        if (!vol || !rest)
                return EFI_NOT_FOUND;
        std::u16string path;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(rest);
        for (;;) {
                auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
                if (n->Type == END_DEVICE_PATH_TYPE)
                        break;
                // A node shorter than its 4-byte header is rejected, which also guarantees that p
                // moves forward.
                uint16_t len = device_path_node_length(n);
                if (n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP || len < 4)
                        return EFI_NOT_FOUND;
                std::u16string part;
                // The text after the header is read as little-endian UTF-16 up to a null or the
                // node's end; nodes "EFI" and "BOOT\\X.EFI" give "\\EFI\\BOOT\\X.EFI", which find
                // splits again.
                for (size_t i = 4; i + 1 < len; i += 2) {
                        char16_t c = (char16_t) (p[i] | (p[i + 1] << 8));
                        if (!c)
                                break;
                        part.push_back(c);
                }
                path += u"\\" + part;
                p += len;
        }
        Node *node = vol->find(path);
        if (!node || node->directory)
                return EFI_NOT_FOUND;
        // Injected open and read errors apply whole here; open_error_gives_handle and fail_read_at
        // are not consulted.
        if (node->open_error != EFI_SUCCESS)
                return node->open_error;
        if (node->read_error != EFI_SUCCESS)
                return node->read_error;
        *out = node->data;
        return EFI_SUCCESS;
}

// Records are never removed from files_, so every protocol pointer handed out stays valid while
// the firmware lives; directories get their listing when opened.
OpenFile *Firmware::new_open_file(Volume *vol, Node *node, uint64_t mode) {
        auto f = std::make_unique<OpenFile>();
        init_file_protocol(&f->proto);
        f->serial = ++g_file_serial;
        f->vol = vol;
        f->node = node;
        f->mode = mode;
        f->path = node_path(node);
        if (node->directory)
                build_listing(f.get());
        files_.push_back(std::move(f));
        return files_.back().get();
}

// Linear search by protocol address; a closed record counts as a violation and yields null, just
// like an unknown one.
OpenFile *Firmware::open_file_rec(EFI_FILE_PROTOCOL *self) {
        for (auto &f : files_)
                if (&f->proto == self) {
                        if (f->closed) {
                                violation("file handle used or closed again after Close (" + f->path + ")");
                                return nullptr;
                        }
                        return f.get();
                }
        violation("file protocol call on an unknown file handle");
        return nullptr;
}

void Firmware::file_closed(OpenFile *f) {
        f->closed = true;
}

// Counts handles not yet closed, so a test can check that every opened file was closed.
size_t Firmware::open_file_count() const {
        size_t n = 0;
        for (auto &f : files_)
                if (!f->closed)
                        n++;
        return n;
}

} // namespace fakefw
