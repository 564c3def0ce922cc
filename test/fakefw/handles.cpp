// The handle database: handles, protocol interfaces, lookups by protocol and by device path.
#include "fakefw-internal.h"

namespace fakefw {

namespace {
// Serial counter for new handles; new_handle pre-increments it, so the first handle gets serial 1,
// and because it sits at namespace scope the numbering keeps rising across every Firmware created
// in one test run.
uint64_t g_handle_serial = 0;

// open_protocol compares attributes against these exact values, so a call that ORs two of them
// together falls into the unsupported branch rather than being treated bit by bit.
constexpr uint32_t OPEN_BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t OPEN_GET_PROTOCOL = 0x02;
constexpr uint32_t OPEN_TEST_PROTOCOL = 0x04;

// Number of whole leading nodes of `path` that equal the nodes of `prefix` (all of prefix, or -1).
long match_prefix(const EFI_DEVICE_PATH_PROTOCOL *prefix, const EFI_DEVICE_PATH_PROTOCOL *path, size_t *bytes) {
        // Both paths are walked with one shared offset, which stays valid for both because a node
        // only counts as matched when its length and bytes agree; e.g. a prefix of a 6-byte and a
        // 4-byte node equal to the start of path gives 2 with *bytes = 10, and a prefix that is
        // only an end node gives 0 with *bytes = 0.
        const uint8_t *a = reinterpret_cast<const uint8_t *>(prefix);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(path);
        size_t off = 0;
        long nodes = 0;
        for (;;) {
                auto *na = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(a + off);
                auto *nb = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b + off);
                // A path instance ends at either end node kind.
                if (na->Type == END_DEVICE_PATH_TYPE) {
                        *bytes = off;
                        return nodes;
                }
                if (nb->Type == END_DEVICE_PATH_TYPE)
                        return -1;
                // A length below the 4-byte node header is rejected before use; a length of 0
                // would leave off unchanged and loop forever.
                uint16_t la = device_path_node_length(na), lb = device_path_node_length(nb);
                if (la < 4 || la != lb)
                        return -1;
                // The byte comparison covers the header too, so type and sub-type must match as
                // well as the payload.
                for (size_t i = 0; i < la; i++)
                        if (a[off + i] != b[off + i])
                                return -1;
                off += la;
                nodes++;
        }
}

bool device_paths_equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
        // Sizes are compared first so the byte loop below reads only within both paths.
        size_t na = device_path_size(a), nb = device_path_size(b);
        if (na != nb)
                return false;
        const uint8_t *pa = reinterpret_cast<const uint8_t *>(a), *pb = reinterpret_cast<const uint8_t *>(b);
        for (size_t i = 0; i < na; i++)
                if (pa[i] != pb[i])
                        return false;
        return true;
}
} // namespace

// Lookup is by pointer identity, because an EFI_HANDLE here is the HandleRec address; null and
// records already moved to dead_handles_ both yield nullptr, so a stale handle is reported as
// unknown.
Firmware::HandleRec *Firmware::handle_rec(EFI_HANDLE h) const {
        if (!h)
                return nullptr;
        for (auto &r : handles_)
                if (r.get() == h)
                        return r.get();
        return nullptr;
}

// by_stub is true only for handles that install_multiple creates for code under test;
// stub_handle_count counts these, while create_handle and install_protocol pass false.
Firmware::HandleRec *Firmware::new_handle(bool by_stub) {
        auto r = std::make_unique<HandleRec>();
        r->serial = ++g_handle_serial;
        r->by_stub = by_stub;
        handles_.push_back(std::move(r));
        return handles_.back().get();
}

// The record is kept alive in dead_handles_ instead of freed, so its address cannot be handed out
// again to a new handle and handle_rec keeps rejecting the stale pointer.
void Firmware::remove_handle(HandleRec *h) {
        for (size_t i = 0; i < handles_.size(); i++)
                if (handles_[i].get() == h) {
                        h->protos.clear();
                        h->magic = 0;
                        dead_handles_.push_back(std::move(handles_[i]));
                        handles_.erase(handles_.begin() + (ptrdiff_t) i);
                        return;
                }
}

// UEFI frees a handle with its last protocol.
void Firmware::remove_handle_if_empty(HandleRec *h) {
        // This also frees a protocol-less handle from create_handle when uninstall_protocol names
        // a protocol it never had.
        if (h->protos.empty())
                remove_handle(h);
}

bool Firmware::handle_exists(EFI_HANDLE h) const {
        return handle_rec(h) != nullptr;
}

EFI_HANDLE Firmware::create_handle() {
        return new_handle(false);
}

EFI_HANDLE Firmware::install_protocol(EFI_HANDLE h, const EFI_GUID &guid, void *interface) {
        // A null handle creates a fresh handle, but an unknown non-null one fails the current test
        // instead of being created.
        HandleRec *r = h ? handle_rec(h) : new_handle(false);
        if (!r) {
                ADD_FAILURE() << "install_protocol: unknown handle";
                return nullptr;
        }
        // Installing a GUID the handle already has replaces its interface in place, so a handle
        // never carries the same GUID twice through this helper.
        if (auto *p = r->find(guid)) {
                p->interface = interface;
                return r;
        }
        r->protos.push_back({ guid, interface, false });
        return r;
}

void Firmware::uninstall_protocol(EFI_HANDLE h, const EFI_GUID &guid) {
        // Unknown handles and absent GUIDs are ignored without any error.
        HandleRec *r = handle_rec(h);
        if (!r)
                return;
        for (size_t i = 0; i < r->protos.size(); i++)
                if (r->protos[i].guid == guid) {
                        r->protos.erase(r->protos.begin() + (ptrdiff_t) i);
                        break;
                }
        remove_handle_if_empty(r);
}

void *Firmware::protocol_on(EFI_HANDLE h, const EFI_GUID &guid) const {
        HandleRec *r = handle_rec(h);
        if (!r)
                return nullptr;
        auto *p = r->find(guid);
        return p ? p->interface : nullptr;
}

std::vector<EFI_HANDLE> Firmware::handles_with(const EFI_GUID &guid) const {
        std::vector<EFI_HANDLE> r;
        for (auto &h : handles_)
                if (h->find(guid))
                        r.push_back(h.get());
        return r;
}

size_t Firmware::stub_handle_count() const {
        size_t n = 0;
        for (auto &h : handles_)
                if (h->by_stub)
                        n++;
        return n;
}

// The single-protocol call goes through install_multiple, so it gets the same duplicate and
// device-path checks.
EFI_STATUS Firmware::install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface) {
        if (!handle || !guid)
                return EFI_INVALID_PARAMETER;
        return install_multiple(handle, { { guid, interface } });
}

EFI_STATUS Firmware::install_multiple(EFI_HANDLE *handle,
                                      const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
        // All pairs are validated before anything changes, so a rejected call creates no handle
        // and adds no protocol.
        if (!handle)
                return EFI_INVALID_PARAMETER;
        HandleRec *r = nullptr;
        if (*handle) {
                r = handle_rec(*handle);
                if (!r)
                        return EFI_INVALID_PARAMETER;
        }
        for (size_t i = 0; i < pairs.size(); i++) {
                // Rejects a GUID already on an existing target handle, and a GUID repeated earlier
                // in the same list.
                if (r && r->find(*pairs[i].first))
                        return EFI_INVALID_PARAMETER; // the protocol is already on the handle
                for (size_t j = 0; j < i; j++)
                        if (*pairs[j].first == *pairs[i].first)
                                return EFI_INVALID_PARAMETER;
                // A device path may identify one handle only.
                if (*pairs[i].first == EFI_DEVICE_PATH_PROTOCOL::guid && pairs[i].second) {
                        auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pairs[i].second);
                        for (auto &h : handles_)
                                if (auto *p = h->find(EFI_DEVICE_PATH_PROTOCOL::guid);
                                    p && p->interface &&
                                    device_paths_equal(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->interface), dp))
                                        return EFI_ALREADY_STARTED;
                }
        }
        // A new handle is made only after validation passes, and its address is returned through
        // *handle.
        if (!r) {
                r = new_handle(true);
                *handle = r;
        }
        for (auto &[g, i] : pairs)
                r->protos.push_back({ *g, i, true });
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::uninstall_multiple(EFI_HANDLE handle,
                                        const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
        // Each pair must name a protocol present with exactly that interface before any is
        // removed, so a mismatch leaves the handle unchanged.
        HandleRec *r = handle_rec(handle);
        if (!r)
                return EFI_INVALID_PARAMETER;
        for (auto &[g, i] : pairs) {
                auto *p = r->find(*g);
                if (!p || p->interface != i)
                        return EFI_INVALID_PARAMETER;
        }
        for (auto &[g, i] : pairs)
                for (size_t k = 0; k < r->protos.size(); k++)
                        if (r->protos[k].guid == *g) {
                                r->protos.erase(r->protos.begin() + (ptrdiff_t) k);
                                break;
                        }
        // Removing the last protocol frees the handle, after which the caller's handle is no
        // longer found.
        remove_handle_if_empty(r);
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::reinstall_protocol_interface(EFI_HANDLE h, const EFI_GUID *g, void *old_i, void *new_i) {
        note("ReinstallProtocolInterface");
        HandleRec *r = handle_rec(h);
        if (!r || !g)
                return EFI_INVALID_PARAMETER;
        auto *p = r->find(*g);
        if (!p)
                return EFI_NOT_FOUND;
        // A wrong old interface is reported as EFI_NOT_FOUND, the same status as an absent
        // protocol.
        if (p->interface != old_i)
                return EFI_NOT_FOUND;
        p->interface = new_i;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::handle_protocol(EFI_HANDLE h, const EFI_GUID *g, void **interface) {
        note("HandleProtocol");
        if (!g || !interface)
                return EFI_INVALID_PARAMETER;
        *interface = nullptr;
        HandleRec *r = handle_rec(h);
        if (!r)
                return EFI_INVALID_PARAMETER;
        auto *p = r->find(*g);
        if (!p)
                return EFI_UNSUPPORTED;
        *interface = p->interface;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::open_protocol(EFI_HANDLE h, const EFI_GUID *g, void **interface, EFI_HANDLE agent,
                                   EFI_HANDLE controller, uint32_t attributes) {
        note("OpenProtocol");
        if (!g)
                return EFI_INVALID_PARAMETER;
        // Only a test-protocol open may pass a null interface pointer, since nothing is written
        // back for it.
        if (attributes != OPEN_TEST_PROTOCOL && !interface)
                return EFI_INVALID_PARAMETER;
        if (attributes != OPEN_BY_HANDLE_PROTOCOL && attributes != OPEN_GET_PROTOCOL &&
            attributes != OPEN_TEST_PROTOCOL) {
                // The rejected attribute value is recorded in unsupported_ for the test to
                // inspect; agent and controller play no part in any accepted open.
                unsupported_.push_back("OpenProtocol with attributes " + std::to_string(attributes));
                return EFI_UNSUPPORTED;
        }
        if (interface)
                *interface = nullptr;
        HandleRec *r = handle_rec(h);
        if (!r)
                return EFI_INVALID_PARAMETER;
        auto *p = r->find(*g);
        if (!p)
                return EFI_UNSUPPORTED;
        if (attributes != OPEN_TEST_PROTOCOL)
                *interface = p->interface;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::close_protocol(EFI_HANDLE h, const EFI_GUID *g, EFI_HANDLE agent, EFI_HANDLE controller) {
        note("CloseProtocol");
        HandleRec *r = handle_rec(h);
        // No open records are kept: closing succeeds whenever the protocol is on the handle and
        // the agent is a live handle.
        if (!r || !g || !handle_rec(agent))
                return EFI_INVALID_PARAMETER;
        return r->find(*g) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Firmware::locate_protocol(const EFI_GUID *g, void *registration, void **interface) {
        note("LocateProtocol");
        if (!g || !interface)
                return EFI_INVALID_PARAMETER;
        *interface = nullptr;
        // handles_ keeps creation order through push_back and erase, so the interface comes from
        // the oldest handle carrying the GUID; registration is ignored.
        for (auto &h : handles_)
                if (auto *p = h->find(*g)) {
                        *interface = p->interface;
                        return EFI_SUCCESS;
                }
        return EFI_NOT_FOUND;
}

// The handles that a search of type st finds: all of them, or those carrying protocol g.
std::vector<EFI_HANDLE> Firmware::handles_with(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g) const {
        // For AllHandles, short-circuit evaluation keeps g from being dereferenced, so only
        // ByProtocol needs a non-null g.
        std::vector<EFI_HANDLE> found;
        for (auto &h : handles_)
                if (st == AllHandles || h->find(*g))
                        found.push_back(h.get());
        return found;
}

EFI_STATUS Firmware::locate_handle(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *key, UINTN *size,
                                   EFI_HANDLE *buf) {
        note("LocateHandle");
        if (!size || (st == ByProtocol && !g))
                return EFI_INVALID_PARAMETER;
        if (st == ByRegisterNotify)
                return unsupported("LocateHandle(ByRegisterNotify)");
        std::vector<EFI_HANDLE> found = handles_with(st, g);
        // An empty result returns EFI_NOT_FOUND without updating *size.
        if (found.empty())
                return EFI_NOT_FOUND;
        // With 8-byte handles, three matches need 24 bytes; a smaller *size gets 24 written back
        // with EFI_BUFFER_TOO_SMALL before buf is checked, so a first call with size 0 and no
        // buffer learns the size.
        UINTN need = found.size() * sizeof(EFI_HANDLE);
        if (*size < need) {
                *size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!buf)
                return EFI_INVALID_PARAMETER;
        for (size_t i = 0; i < found.size(); i++)
                buf[i] = found[i];
        *size = need;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE st, const EFI_GUID *g, void *key, UINTN *n,
                                          EFI_HANDLE **buf) {
        note("LocateHandleBuffer");
        if (!n || !buf || (st == ByProtocol && !g))
                return EFI_INVALID_PARAMETER;
        *n = 0;
        *buf = nullptr;
        if (st == ByRegisterNotify)
                return unsupported("LocateHandleBuffer(ByRegisterNotify)");
        std::vector<EFI_HANDLE> found = handles_with(st, g);
        if (found.empty())
                return EFI_NOT_FOUND;
        // The caller frees the buffer with FreePool.
        void *p = nullptr;
        // found.size() is at least one here, so the pool request is never for zero bytes.
        EFI_STATUS s = allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
        if (s != EFI_SUCCESS)
                return s;
        auto *out = static_cast<EFI_HANDLE *>(p);
        for (size_t i = 0; i < found.size(); i++)
                out[i] = found[i];
        *n = found.size();
        *buf = out;
        return EFI_SUCCESS;
}

// Finds the handle with the protocol whose device path is the longest prefix of *dp, and advances
// *dp past the matched nodes.
EFI_STATUS Firmware::locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **dp, EFI_HANDLE *device) {
        // Only handles with both the protocol and a non-null device path compete, and the strict
        // greater-than keeps the earliest handle on a tie; e.g. paths A/B and A against a query
        // A/B/C pick the A/B handle with 2 nodes and leave *dp at C.
        note("LocateDevicePath");
        if (!g || !dp || !*dp)
                return EFI_INVALID_PARAMETER;
        HandleRec *best = nullptr;
        long best_nodes = -1;
        size_t best_bytes = 0;
        for (auto &h : handles_) {
                if (!h->find(*g))
                        continue;
                auto *p = h->find(EFI_DEVICE_PATH_PROTOCOL::guid);
                if (!p || !p->interface)
                        continue;
                size_t bytes = 0;
                long nodes = match_prefix(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->interface), *dp, &bytes);
                if (nodes > best_nodes) {
                        best = h.get();
                        best_nodes = nodes;
                        best_bytes = bytes;
                }
        }
        if (!best)
                return EFI_NOT_FOUND;
        // device is checked only after a match is found, so a failed search reports EFI_NOT_FOUND
        // even when device is null.
        if (!device)
                return EFI_INVALID_PARAMETER;
        *device = best;
        *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*dp) + best_bytes);
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::protocols_per_handle(EFI_HANDLE h, EFI_GUID ***buf, UINTN *count) {
        note("ProtocolsPerHandle");
        HandleRec *r = handle_rec(h);
        if (!r || !buf || !count)
                return EFI_INVALID_PARAMETER;
        void *p = nullptr;
        // The returned GUID pointers address entries inside r->protos, so they stay valid only
        // until a protocol is added to or removed from that handle.
        EFI_STATUS s = allocate_pool(EfiBootServicesData, r->protos.size() * sizeof(EFI_GUID *), &p);
        if (s != EFI_SUCCESS)
                return s;
        auto *out = static_cast<EFI_GUID **>(p);
        for (size_t i = 0; i < r->protos.size(); i++)
                out[i] = &r->protos[i].guid;
        *buf = out;
        *count = r->protos.size();
        return EFI_SUCCESS;
}

} // namespace fakefw
