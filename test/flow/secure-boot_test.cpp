// Secure Boot and shim state, the security override around LoadImage, and shim's validator.
#include <string>
#include <vector>

#include "fakefw.h"

#include "efi/shim.h"
#include "secure-boot.h"

namespace {

// Vendor GUID under which the tests write, delete and break the SecureBoot variable that
// secure_boot_active reads.
constexpr EFI_GUID global_guid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

// The firmware's own checks: they record what they were asked and answer a set status.
struct FirmwareChecks {
        // Status that both recording checks answer. SetUp resets it to this refusal, so a test
        // that wants the firmware to decide otherwise sets it explicitly.
        EFI_STATUS verdict = EFI_SECURITY_VIOLATION;
        // Shared by both checks in call order, so an index tells which hook reached the firmware
        // first, and an empty vector proves the firmware was never consulted.
        std::vector<const void *> this_seen;
        std::vector<const EFI_DEVICE_PATH_PROTOCOL *> paths_seen;
        // Only firmware_auth fills this, since the state check receives no image bytes.
        std::vector<std::pair<const void *, UINTN>> buffers_seen;
};
// A single global because the EFIAPI check functions get no context beyond the protocol pointer.
// SetUp assigns a fresh value before every test.
FirmwareChecks checks;

// Installed as the original FileAuthenticationState. It ignores the status argument and records
// only This and the path.
EFI_STATUS EFIAPI firmware_state(const EFI_SECURITY_ARCH_PROTOCOL *self, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *file) {
        checks.this_seen.push_back(self);
        checks.paths_seen.push_back(file);
        return checks.verdict;
}

// Installed as the original FileAuthentication. It records This, the path and the buffer with its
// length, and ignores the boot-policy flag.
EFI_STATUS EFIAPI firmware_auth(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *dp, void *buf,
                                UINTN size, BOOLEAN) {
        checks.this_seen.push_back(self);
        checks.paths_seen.push_back(dp);
        checks.buffers_seen.push_back({ buf, size });
        return checks.verdict;
}

// A distinct function pointer that a test writes into the protocol after the override is gone. It
// answers success without recording anything.
EFI_STATUS EFIAPI other_firmware_state(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *) {
        return EFI_SUCCESS;
}

// Arguments of one validator call, kept so tests can check what each hook forwarded.
struct ValidatorCall {
        const void *data;
        const EFI_DEVICE_PATH_PROTOCOL *dp;
        const void *buffer;
        size_t size;
};
std::vector<ValidatorCall> validator_calls;
// What recording_validator answers. SetUp restores true.
bool validator_answer = true;

// Has the validator shape that security_override_install takes: it logs its four arguments and
// returns validator_answer.
bool recording_validator(const void *data, const EFI_DEVICE_PATH_PROTOCOL *dp, const void *buffer, size_t size) {
        validator_calls.push_back({ data, dp, buffer, size });
        return validator_answer;
}

// shim's lock protocol: remembers the bytes it was asked to verify.
std::vector<std::vector<uint8_t>> shim_verified;
// Status that fake_shim_verify returns. A non-success value here is how tests make shim refuse.
EFI_STATUS shim_answer = EFI_SUCCESS;

// Copies the size bytes into shim_verified, so tests compare the content shim saw rather than a
// pointer.
EFI_STATUS SYSVAPI fake_shim_verify(const void *buffer, uint32_t size) {
        auto p = static_cast<const uint8_t *>(buffer);
        shim_verified.emplace_back(p, p + size);
        return shim_answer;
}

// Every global above outlives a single test. SetUp therefore resets each one after the base
// firmware setup, and clears security_override so hooks or a validator saved by an earlier test
// cannot carry into this one.
class SecureBoot : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                checks = {};
                validator_calls.clear();
                validator_answer = true;
                shim_verified.clear();
                shim_answer = EFI_SUCCESS;
                security_override = {};
        }

        // Installs the member protocols on new handles. The override patches these structs in
        // place, which is why tests inspect the fields of security and security2 directly.
        void add_security(bool arch1, bool arch2) {
                if (arch1)
                        fw.install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL::guid, &security);
                if (arch2)
                        fw.install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL::guid, &security2);
        }
        // Installs shim_lock on a new handle; its presence is what shim_lock_present and the shim
        // validator depend on in these tests.
        void add_shim_lock() { fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL::guid, &shim_lock); }

        // These start out pointing at the recording checks, and after security_override_remove
        // these exact pointers must be back.
        EFI_SECURITY_ARCH_PROTOCOL security{ firmware_state };
        EFI_SECURITY2_ARCH_PROTOCOL security2{ firmware_auth };
        SHIM_LOCK_PROTOCOL shim_lock{ fake_shim_verify };
};

TEST_F(SecureBoot, SecureBootVariable) {
        // An empty value counts as off, and so does { 0 }. The two-byte { 2, 0 } counts as on, so
        // the value need not be exactly one byte.
        struct Case {
                const char *what;
                std::vector<uint8_t> value;
                bool present;
                bool expected;
        } cases[] = {
                { "missing", {}, false, false },
                { "empty", {}, true, false },
                { "off", { 0 }, true, false },
                { "on", { 1 }, true, true },
                { "on, longer value", { 2, 0 }, true, true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Deleted first, so the "missing" case really lacks the variable and no case
                // inherits the previous one's value.
                fw.delete_variable(global_guid, u"SecureBoot");
                if (c.present)
                        fw.set_variable(global_guid, u"SecureBoot", EFI_VARIABLE_BOOTSERVICE_ACCESS, c.value);
                EXPECT_EQ(secure_boot_active(), c.expected);
        }

        // Asked anew each time: an unreadable variable counts as off.
        fw.inject_get_variable_error(global_guid, u"SecureBoot", EFI_DEVICE_ERROR);
        EXPECT_FALSE(secure_boot_active());
}

TEST_F(SecureBoot, ShimPresence) {
        // Both protocols start absent. Shim lock alone does not make the image loader present, so
        // the two probes depend on different protocols.
        EXPECT_FALSE(shim_lock_present());
        EXPECT_FALSE(shim_image_loader_present());
        add_shim_lock();
        EXPECT_TRUE(shim_lock_present());
        EXPECT_FALSE(shim_image_loader_present());
        // Static, so the pointer handed to the firmware stays valid after this function returns.
        static SHIM_IMAGE_LOADER_PROTOCOL loader;
        fw.install_protocol(nullptr, SHIM_IMAGE_LOADER_PROTOCOL::guid, &loader);
        EXPECT_TRUE(shim_image_loader_present());
}

TEST_F(SecureBoot, InstallHooksWhatExistsAndRemoveRestoresIt) {
        struct Case {
                bool arch1, arch2;
        } cases[] = { { true, true }, { false, true }, { true, false }, { false, false } };
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << "arch1=" << c.arch1 << " arch2=" << c.arch2);
                // Protocols from the previous case are still installed. Removing every instance
                // first leaves exactly the combination this case asks for.
                for (EFI_HANDLE h : fw.handles_with(EFI_SECURITY_ARCH_PROTOCOL::guid))
                        fw.uninstall_protocol(h, EFI_SECURITY_ARCH_PROTOCOL::guid);
                for (EFI_HANDLE h : fw.handles_with(EFI_SECURITY2_ARCH_PROTOCOL::guid))
                        fw.uninstall_protocol(h, EFI_SECURITY2_ARCH_PROTOCOL::guid);
                add_security(c.arch1, c.arch2);

                int data = 0;
                // Install stores the validator and its data in security_override, and swaps in a
                // hook only for each protocol that exists.
                security_override_install(recording_validator, &data);
                EXPECT_EQ(security_override.validator, recording_validator);
                EXPECT_EQ(security_override.validator_data, &data);
                EXPECT_EQ(security.FileAuthenticationState == security_hook, c.arch1);
                EXPECT_EQ(security2.FileAuthentication == security2_hook, c.arch2);

                // Remove puts the original function pointers back. For a protocol that was absent,
                // the member still holds its initial value, so both checks hold in every case.
                security_override_remove();
                EXPECT_EQ(security.FileAuthenticationState, firmware_state);
                EXPECT_EQ(security2.FileAuthentication, firmware_auth);
        }
}

TEST_F(SecureBoot, RemoveWithoutInstallRestoresNothing) {
        add_security(true, true);
        security_override_install(recording_validator, nullptr);
        // This remove is the one paired with the install. The second one below has no install
        // behind it.
        security_override_remove();

        // Something else hooks the protocols after our override is gone: a stray remove must keep it.
        EFI_SECURITY_FILE_AUTHENTICATION_STATE other = other_firmware_state;
        security.FileAuthenticationState = other;
        security_override_remove();
        EXPECT_EQ(security.FileAuthenticationState, other);
        // security2 was restored by the first remove and stays at firmware_auth, so the stray
        // remove writes to neither protocol.
        EXPECT_EQ(security2.FileAuthentication, firmware_auth);
}

TEST_F(SecureBoot, HooksAskValidatorThenSavedFirmwareCheck) {
        add_security(true, true);
        int data = 0;
        security_override_install(recording_validator, &data);
        // A path made of a single file node. The hooks must forward this exact pointer to the
        // validator.
        fakefw::DevicePath dp = fakefw::DevicePath().file(u"\\a.efi");
        uint8_t buf[3] = { 1, 2, 3 };

        // Accepted: the firmware's check is never asked.
        EXPECT_EQ(security.FileAuthenticationState(&security, 7, dp.get()), EFI_SUCCESS);
        EXPECT_EQ(security2.FileAuthentication(&security2, dp.get(), buf, sizeof(buf), FALSE), EFI_SUCCESS);
        EXPECT_TRUE(checks.this_seen.empty());
        // One call per hook in call order: the state hook first, then the buffer hook.
        ASSERT_EQ(validator_calls.size(), 2u);
        // The state hook has no bytes: the validator gets a null buffer and size 0.
        EXPECT_EQ(validator_calls[0].data, &data);
        EXPECT_EQ(validator_calls[0].dp, dp.get());
        EXPECT_EQ(validator_calls[0].buffer, nullptr);
        EXPECT_EQ(validator_calls[0].size, 0u);
        EXPECT_EQ(validator_calls[1].buffer, buf);
        EXPECT_EQ(validator_calls[1].size, sizeof(buf));

        // Refused: the saved firmware function decides, with its own protocol as This.
        validator_answer = false;
        checks.verdict = EFI_ACCESS_DENIED;
        // Zeroed protocols passed as This. Because the saved function still sees &security and
        // &security2, the hook does not forward the caller's pointer.
        EFI_SECURITY_ARCH_PROTOCOL other1{};
        EFI_SECURITY2_ARCH_PROTOCOL other2{};
        EXPECT_EQ(security_hook(&other1, 0, dp.get()), EFI_ACCESS_DENIED);
        EXPECT_EQ(security2_hook(&other2, dp.get(), buf, sizeof(buf), FALSE), EFI_ACCESS_DENIED);
        ASSERT_EQ(checks.this_seen.size(), 2u);
        EXPECT_EQ(checks.this_seen[0], &security);
        EXPECT_EQ(checks.this_seen[1], &security2);
        // Only the buffer hook's call lands in buffers_seen, so index 0 is that call.
        EXPECT_EQ(checks.buffers_seen[0].first, buf);
        security_override_remove();
}

TEST_F(SecureBoot, HookWithoutItsProtocolHalts) {
        // Only the second protocol exists, so nothing was saved for FileAuthenticationState.
        // Calling security_hook directly then halts, which shows up here as a thrown
        // fakefw::Halted.
        add_security(false, true);
        security_override_install(recording_validator, nullptr);
        EFI_SECURITY_ARCH_PROTOCOL other{};
        EXPECT_THROW(security_hook(&other, 0, nullptr), fakefw::Halted);
        security_override_remove();
}

TEST_F(SecureBoot, ShimValidatorWithBuffer) {
        std::vector<uint8_t> image = { 'M', 'Z', 1, 2, 3 };
        // No shim: refused.
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, image.data(), image.size()));

        // Once shim is present, the data and the device path may both be null when the bytes are
        // passed in.
        add_shim_lock();
        EXPECT_TRUE(shim_lock_validator(nullptr, nullptr, image.data(), image.size()));
        ASSERT_EQ(shim_verified.size(), 1u);
        // shim receives the whole buffer, byte for byte.
        EXPECT_EQ(shim_verified[0], image);

        shim_answer = EFI_SECURITY_VIOLATION;
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, image.data(), image.size()));

        // A length beyond 32 bits never reaches shim (and the bytes are never read).
        shim_answer = EFI_SUCCESS;
        shim_verified.clear();
        // UINT32_MAX + 1 would wrap to 0 in shim's uint32_t size, so the validator refuses such a
        // length before calling shim.
        EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, image.data(), (size_t) UINT32_MAX + 1));
        EXPECT_TRUE(shim_verified.empty());
}

TEST_F(SecureBoot, ShimValidatorReadsFileByDevicePath) {
        EFI_GUID part = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
        // The file sits on a volume whose device path is this hard-drive node. The validator has
        // to find that volume from the prefix of the image path and read the file named by its
        // file node.
        fakefw::DevicePath disk = fakefw::DevicePath().hard_drive(1, 2048, 4096, part);
        auto &vol = fw.add_volume(disk);
        std::vector<uint8_t> addon = { 'M', 'Z', 9, 9, 9 };
        auto &node = vol.add_file(u"\\EFI\\Linux\\a.addon.efi", addon);
        add_shim_lock();

        fakefw::DevicePath path = fakefw::DevicePath(disk.get()).file(u"\\EFI\\Linux\\a.addon.efi");
        // A null buffer with size 0 makes the validator read the file itself through the path.
        EXPECT_TRUE(shim_lock_validator(nullptr, path.get(), nullptr, 0));
        ASSERT_EQ(shim_verified.size(), 1u);
        EXPECT_EQ(shim_verified[0], addon);
        // No file remains open afterwards, so every handle opened for the read was closed again.
        EXPECT_EQ(fw.open_file_count(), 0u);

        // In every case the validator refuses without asking shim and leaves no file open. null_dp
        // passes a null path instead of the empty DevicePath.
        struct Case {
                const char *what;
                fakefw::DevicePath dp;
                bool null_dp;
        } cases[] = {
                { "no device path", fakefw::DevicePath(), true },
                { "no volume on the path", fakefw::DevicePath().pci(0, 3).file(u"\\EFI\\Linux\\a.addon.efi"), false },
                { "missing file", fakefw::DevicePath(disk.get()).file(u"\\EFI\\Linux\\b.addon.efi"), false },
                { "path ends at the volume", fakefw::DevicePath(disk.get()), false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                shim_verified.clear();
                EXPECT_FALSE(shim_lock_validator(nullptr, c.null_dp ? nullptr : c.dp.get(), nullptr, 0));
                EXPECT_TRUE(shim_verified.empty());
                EXPECT_EQ(fw.open_file_count(), 0u);
        }

        // Unreadable volume or file: refused without asking shim.
        shim_verified.clear();
        node.read_error = EFI_DEVICE_ERROR;
        EXPECT_FALSE(shim_lock_validator(nullptr, path.get(), nullptr, 0));
        node.read_error = EFI_SUCCESS;
        node.getinfo_error = EFI_DEVICE_ERROR;
        EXPECT_FALSE(shim_lock_validator(nullptr, path.get(), nullptr, 0));
        node.getinfo_error = EFI_SUCCESS;
        // A failure to open the volume stops the validator before any file is opened, so shim is
        // again never asked.
        vol.open_volume_error = EFI_DEVICE_ERROR;
        EXPECT_FALSE(shim_lock_validator(nullptr, path.get(), nullptr, 0));
        EXPECT_TRUE(shim_verified.empty());
        EXPECT_EQ(fw.open_file_count(), 0u);
}

// The firmware's LoadImage asks the hooks: an add-on verified by shim loads although the firmware's
// own policy refuses it, and the hooks are gone afterwards.
TEST_F(SecureBoot, LoadImageThroughOverride) {
        EFI_GUID part = { 7, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
        fakefw::DevicePath disk = fakefw::DevicePath().hard_drive(1, 2048, 4096, part);
        auto &vol = fw.add_volume(disk);
        std::vector<uint8_t> addon = { 'M', 'Z', 1 };
        vol.add_file(u"\\loader\\addons\\x.addon.efi", addon);
        add_security(true, true);
        add_shim_lock();
        // The parent image handle for LoadImage, carrying a default loaded-image protocol.
        EFI_HANDLE parent = fw.install_loaded_image({});
        fakefw::DevicePath path = fakefw::DevicePath(disk.get()).file(u"\\loader\\addons\\x.addon.efi");
        // The loader accepts every image, so only the security protocols can turn LoadImage into a
        // refusal.
        fw.load_image_hook = [](const fakefw::LoadImageCall &) { return EFI_SUCCESS; };

        EFI_HANDLE image = nullptr;
        // shim_lock_validator gets the path and the buffer from the security calls LoadImage
        // makes. The hooks are removed before any check, so the checks below also test the
        // restore.
        security_override_install(shim_lock_validator, nullptr);
        EFI_STATUS err = BS->LoadImage(FALSE, parent, path.get(), addon.data(), addon.size(), &image);
        security_override_remove();
        EXPECT_EQ(err, EFI_SUCCESS);
        // The firmware checks were never reached, because shim's acceptance settled the call.
        EXPECT_TRUE(checks.this_seen.empty());
        EXPECT_FALSE(shim_verified.empty());
        EXPECT_EQ(security.FileAuthenticationState, firmware_state);
        EXPECT_EQ(security2.FileAuthentication, firmware_auth);
        BS->UnloadImage(image);

        // shim refuses: the firmware's verdict stands, and the refused image is loaded all the same.
        shim_answer = EFI_SECURITY_VIOLATION;
        image = nullptr;
        security_override_install(shim_lock_validator, nullptr);
        err = BS->LoadImage(FALSE, parent, path.get(), addon.data(), addon.size(), &image);
        security_override_remove();
        // With shim refusing, the saved firmware check gives its default EFI_SECURITY_VIOLATION,
        // and LoadImage returns that status.
        EXPECT_EQ(err, EFI_SECURITY_VIOLATION);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(BS->UnloadImage(image), EFI_SUCCESS);
}

} // namespace
