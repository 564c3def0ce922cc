// Runtime services: the variable store and the clock.
#include "fakefw-internal.h"

namespace fakefw {

namespace {
// A runtime call with no installed fake throws, ending the test, instead of returning a status as
// the memory attribute protocol does.
Firmware *fw() {
        Firmware *f = Firmware::current();
        if (!f)
                throw std::runtime_error("runtime service used with no fake firmware installed");
        return f;
}

// The null time check runs before the injected get_time_error, so a null pointer still reports
// EFI_INVALID_PARAMETER; caps is optional.
EFI_STATUS EFIAPI rt_get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *caps) {
        Firmware *f = fw();
        f->note("GetTime");
        if (!time)
                return EFI_INVALID_PARAMETER;
        if (f->get_time_error != EFI_SUCCESS)
                return f->get_time_error;
        *time = f->time;
        if (caps) {
                caps->Resolution = 1;
                caps->Accuracy = 50000000;
                caps->SetsToZero = FALSE;
        }
        return EFI_SUCCESS;
}
// Services the fake doesn't model all go through unsupported with their name.
EFI_STATUS EFIAPI rt_set_time(EFI_TIME *) {
        return fw()->unsupported("SetTime");
}
EFI_STATUS EFIAPI rt_get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
        return fw()->unsupported("GetWakeupTime");
}
EFI_STATUS EFIAPI rt_set_wakeup_time(BOOLEAN, EFI_TIME *) {
        return fw()->unsupported("SetWakeupTime");
}
EFI_STATUS EFIAPI rt_set_virtual_address_map(UINTN, UINTN, uint32_t, void *) {
        return fw()->unsupported("SetVirtualAddressMap");
}
EFI_STATUS EFIAPI rt_convert_pointer(UINTN, void **) {
        return fw()->unsupported("ConvertPointer");
}
// The variable services forward to the Firmware methods below, so the stub and the test's setters
// share one store.
EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                                  void *data) {
        return fw()->get_variable(name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI rt_get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor) {
        return fw()->get_next_variable_name(name_size, name, vendor);
}
EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes, UINTN size,
                                  const void *data) {
        return fw()->set_variable_rt(name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI rt_get_next_high_monotonic_count(uint32_t *) {
        return fw()->unsupported("GetNextHighMonotonicCount");
}
// Never returns: SystemReset carries the type and status up to the test.
void EFIAPI rt_reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, void *) {
        fw()->note("ResetSystem");
        throw SystemReset(type, status);
}
EFI_STATUS EFIAPI rt_query_variable_info(uint32_t, uint64_t *, uint64_t *, uint64_t *) {
        return fw()->unsupported("QueryVariableInfo");
}
} // namespace

void init_runtime(EFI_RUNTIME_SERVICES *rt) {
        rt->Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
        rt->Hdr.Revision = (2 << 16) | 100;
        rt->Hdr.HeaderSize = sizeof(*rt);
        rt->GetTime = rt_get_time;
        rt->SetTime = rt_set_time;
        rt->GetWakeupTime = rt_get_wakeup_time;
        rt->SetWakeupTime = rt_set_wakeup_time;
        rt->SetVirtualAddressMap = rt_set_virtual_address_map;
        rt->ConvertPointer = rt_convert_pointer;
        rt->GetVariable = rt_get_variable;
        rt->GetNextVariableName = rt_get_next_variable_name;
        rt->SetVariable = rt_set_variable;
        rt->GetNextHighMonotonicCount = rt_get_next_high_monotonic_count;
        rt->ResetSystem = rt_reset_system;
        rt->QueryVariableInfo = rt_query_variable_info;
}

// Orders by the GUID's raw bytes first, then by name. GetNextVariableName therefore walks
// variables grouped by vendor in byte order, and names within a vendor in code-unit order.
bool Firmware::VarKey::operator<(const VarKey &o) const {
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&vendor);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&o.vendor);
        for (int i = 0; i < 16; i++)
                if (a[i] != b[i])
                        return a[i] < b[i];
        return name < o.name;
}

// Test-side setter that writes directly, skipping set_variable_rt's attribute rules, injected
// errors and call log. read_only makes later SetVariable writes and deletes answer
// EFI_WRITE_PROTECTED.
void Firmware::set_variable(const EFI_GUID &vendor, const std::u16string &name, uint32_t attributes,
                            const std::vector<uint8_t> &data, bool read_only) {
        vars_[VarKey{ vendor, name }] = Variable{ attributes, data, read_only };
}

// SecureBoot is stored as a single byte, 1 or 0, with boot-services and runtime access.
void Firmware::set_secure_boot(bool on) {
        constexpr EFI_GUID global = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
        set_variable(global, u"SecureBoot", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     { (uint8_t) on });
}

void Firmware::set_variable_str(const EFI_GUID &vendor, const std::u16string &name, const std::u16string &value,
                                uint32_t attributes) {
        set_variable(vendor, name, attributes, utf16le_bytes(value));
}

const Variable *Firmware::variable(const EFI_GUID &vendor, const std::u16string &name) const {
        auto it = vars_.find(VarKey{ vendor, name });
        return it == vars_.end() ? nullptr : &it->second;
}

// Reads the data as little-endian UTF-16 pairs, dropping an odd trailing byte, and strips trailing
// NULs, so values with or without a terminator read alike. For example, bytes 41 00 42 00 00 00
// give u"AB". found tells a missing variable from an empty one.
std::u16string Firmware::variable_str(const EFI_GUID &vendor, const std::u16string &name, bool *found) const {
        const Variable *v = variable(vendor, name);
        if (found)
                *found = v != nullptr;
        std::u16string r;
        if (!v)
                return r;
        for (size_t i = 0; i + 1 < v->data.size(); i += 2)
                r.push_back((char16_t) (v->data[i] | (v->data[i + 1] << 8)));
        while (!r.empty() && r.back() == 0)
                r.pop_back();
        return r;
}

void Firmware::delete_variable(const EFI_GUID &vendor, const std::u16string &name) {
        vars_.erase(VarKey{ vendor, name });
}

// Per-key errors persist until replaced. They are checked after the all-variables error and before
// the store, so they also hit keys that don't exist.
void Firmware::inject_get_variable_error(const EFI_GUID &vendor, const std::u16string &name, EFI_STATUS s) {
        get_var_errors_[VarKey{ vendor, name }] = s;
}

void Firmware::inject_set_variable_error(const EFI_GUID &vendor, const std::u16string &name, EFI_STATUS s) {
        set_var_errors_[VarKey{ vendor, name }] = s;
}

EFI_STATUS Firmware::get_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *size,
                                  void *data) {
        note("GetVariable");
        if (!name || !vendor || !size)
                return EFI_INVALID_PARAMETER;
        VarKey key{ *vendor, u16_from(name, 4096) };
        if (get_variable_error_all != EFI_SUCCESS)
                return get_variable_error_all;
        if (auto e = get_var_errors_.find(key); e != get_var_errors_.end())
                return e->second;
        auto it = vars_.find(key);
        if (it == vars_.end())
                return EFI_NOT_FOUND;
        const Variable &v = it->second;
        // The size check precedes the data check, so a small buffer gets EFI_BUFFER_TOO_SMALL and
        // the needed size even with null data. Null data passes only for an empty value, and
        // attributes are written only on success.
        if (*size < v.data.size()) {
                *size = v.data.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!data && !v.data.empty())
                return EFI_INVALID_PARAMETER;
        copy_bytes(data, v.data.data(), v.data.size());
        *size = v.data.size();
        if (attributes)
                *attributes = v.attributes;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor) {
        note("GetNextVariableName");
        if (!name_size || !name || !vendor)
                return EFI_INVALID_PARAMETER;
        // An empty name starts from the first key in VarKey order. Otherwise the given name and
        // vendor must exist, else EFI_INVALID_PARAMETER, and the key after it is returned.
        std::u16string cur = u16_from(name, *name_size / 2);
        auto it = vars_.begin();
        if (!cur.empty()) {
                it = vars_.find(VarKey{ *vendor, cur });
                if (it == vars_.end())
                        return EFI_INVALID_PARAMETER;
                ++it;
        }
        if (it == vars_.end())
                return EFI_NOT_FOUND;
        // The needed size is in bytes and counts the terminating NUL. For example, u"Boot0001" has
        // 8 units and needs 18 bytes.
        UINTN need = (it->first.name.size() + 1) * 2;
        if (*name_size < need) {
                *name_size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < it->first.name.size(); i++)
                name[i] = it->first.name[i];
        name[it->first.name.size()] = 0;
        *vendor = it->first.vendor;
        *name_size = need;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_variable_rt(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes, UINTN size,
                                     const void *data) {
        note("SetVariable");
        // Rejected here before finish exists, so these calls are not logged in set_calls_.
        if (!name || !vendor || !name[0])
                return EFI_INVALID_PARAMETER;
        VarKey key{ *vendor, u16_from(name, 4096) };
        SetVariableCall call{ *vendor, key.name, attributes, {}, EFI_SUCCESS };
        // The log copies data only when present and under 1 GiB; from here finish logs every call
        // with its status, rejected ones included.
        if (data && size > 0 && size < ((UINTN) 1 << 30))
                call.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
        auto finish = [&](EFI_STATUS s) {
                call.status = s;
                set_calls_.push_back(call);
                return s;
        };
        if (size > 0 && !data)
                return finish(EFI_INVALID_PARAMETER);
        if (size >= ((UINTN) 1 << 30))
                return finish(EFI_OUT_OF_RESOURCES);
        // Runtime access needs boot-services access too.
        if (size > 0 && attributes != 0 && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
                return finish(EFI_INVALID_PARAMETER);
        // The all-variables error outranks a per-key one; both apply only after the argument
        // checks.
        if (set_variable_error_all != EFI_SUCCESS)
                return finish(set_variable_error_all);
        if (auto e = set_var_errors_.find(key); e != set_var_errors_.end())
                return finish(e->second);
        auto it = vars_.find(key);
        // A read-only variable refuses deletion as well as writes.
        if (it != vars_.end() && it->second.read_only)
                return finish(EFI_WRITE_PROTECTED);
        // Zero size or zero attributes deletes; deleting a missing variable gives EFI_NOT_FOUND,
        // and a deletion compares no attributes.
        if (size == 0 || attributes == 0) {
                if (it == vars_.end())
                        return finish(EFI_NOT_FOUND);
                vars_.erase(it);
                return finish(EFI_SUCCESS);
        }
        // An existing variable keeps its attributes; other attributes are refused.
        if (it != vars_.end() && it->second.attributes != attributes)
                return finish(EFI_INVALID_PARAMETER);
        // A new variable, or a rewrite with equal attributes, replaces the whole value; nothing is
        // appended, and the result is never read-only.
        vars_[key] = Variable{ attributes, call.data, false };
        return finish(EFI_SUCCESS);
}

} // namespace fakefw
