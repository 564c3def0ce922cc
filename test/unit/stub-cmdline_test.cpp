// The invocation (load options, shell arguments, profile selector), cmdline_sanitize and the
// command-line policy.
#include <cstring>
#include <string>
#include <vector>

#include "efi/shell-parameters.h"
#include "fake-cpu.h"
#include "fake-tpm.h"
#include "fakefw.h"
#include "measure.h"
#include "stub-cmdline.h"
#include "util.h"

namespace {

// Copies a pool string and frees it. A null pointer becomes "<null>", so tables can tell "no
// command line" apart from an empty one.
std::u16string take(CHAR16 *s) {
        if (!s)
                return u"<null>";
        std::u16string r(s);
        free_pool(s);
        return r;
}

class Cmdline : public fakefw::FakeFirmwareTest {
protected:
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fake_cpu_reset();
                handle = fw.create_handle();
        }

        // Runs process_arguments on load options given as raw bytes placed at `offset` in a buffer, so
        // that odd addresses are reachable.
        void from_bytes(const std::vector<uint8_t> &bytes, size_t offset = 0) {
                // Fills the buffer with 0xAA, plus 8 spare bytes. Any read past LoadOptionsSize
                // would then meet non-zero filler instead of a terminator.
                storage.assign(bytes.size() + offset + 8, 0xAA);
                memcpy(storage.data() + offset, bytes.data(), bytes.size());
                EFI_LOADED_IMAGE_PROTOCOL li{};
                li.LoadOptions = storage.data() + offset;
                // The size is in bytes, not UTF-16 units, as firmware reports it.
                li.LoadOptionsSize = (uint32_t) bytes.size();
                CHAR16 *c = nullptr;
                process_arguments(handle, &li, &profile, &c);
                cmdline = take(c);
        }

        void from_shell(std::vector<std::u16string> args) {
                std::vector<CHAR16 *> argv;
                // The pointers refer to the buffers of `args`, which is held by value until the
                // function returns.
                for (auto &a : args)
                        argv.push_back(a.data());
                EFI_SHELL_PARAMETERS_PROTOCOL shell{};
                shell.Argv = argv.data();
                shell.Argc = argv.size();
                // Installing on a new handle and passing that same handle to process_arguments
                // lets it find the shell protocol. This local shadows the fixture's handle.
                EFI_HANDLE handle = fw.install_protocol(nullptr, EFI_SHELL_PARAMETERS_PROTOCOL::guid, &shell);

                // Load options too, to show that the shell wins.
                std::vector<uint8_t> opts = fakefw::utf16le_bytes(u"from-load-options");
                EFI_LOADED_IMAGE_PROTOCOL li{};
                li.LoadOptions = opts.data();
                li.LoadOptionsSize = (uint32_t) opts.size();
                CHAR16 *c = nullptr;
                process_arguments(handle, &li, &profile, &c);
                cmdline = take(c);
                // Removed so that the next table case starts without shell arguments.
                fw.uninstall_protocol(handle, EFI_SHELL_PARAMETERS_PROTOCOL::guid);
        }

        EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> storage;
        // Seeded with a value no case expects, so the expected 0 for options without a selector
        // shows that process_arguments stores it.
        uint32_t profile = 0xdead;
        std::u16string cmdline;
};

// Leading and trailing blanks are trimmed and the blanks inside are kept as they are. Units below
// 0x20 and 0x7f become spaces. For example, "\x01\x1fx\x0ay\x20" becomes "   x y ", which trims to
// "x y".
TEST_F(Cmdline, SanitizeTable) {
        struct {
                std::u16string in, out;
        } cases[] = {
                { u"", u"" },
                { u"    ", u"" },
                { u"  quiet  splash \t", u"quiet  splash" },
                { u"a\x7f" u"b", u"a b" },
                { u"\x01\x1f" u"x\x0a" u"y\x20", u"x y" },
                { u"\x80\xe9\x20ac", u"\x80\xe9\x20ac" }, // units from 0x80 on are ordinary
        };
        for (auto &c : cases) {
                std::u16string s = c.in;
                cmdline_sanitize(s.data());
                // Compared through c_str because sanitising shortens the text by writing a NUL
                // inside the same buffer.
                EXPECT_EQ(std::u16string(s.c_str()), c.out) << fakefw::u16_to_utf8(c.in);
        }
        // A null string must be accepted without a crash.
        cmdline_sanitize(nullptr);
}

TEST_F(Cmdline, SanitizeStopsAtTheNul) {
        // Blanks after the terminator must never be pulled into the string.
        char16_t buf[] = { u' ', 0, u' ', u'x', 0 };
        cmdline_sanitize(buf);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[3], u'x');
}

// Decimal with leading zeros allowed. The tail points at the first non-digit, index 4 in "0042x".
// 2^64 - 1 is the largest accepted value, and one more fails. So does an empty string or one that
// starts with a non-digit.
TEST_F(Cmdline, ParseNumber16) {
        uint64_t v = 0;
        const CHAR16 *tail = nullptr;
        const CHAR16 *s = u"0042x";
        ASSERT_TRUE(parse_number16(s, &v, &tail));
        EXPECT_EQ(v, 42u);
        EXPECT_EQ(tail, s + 4);
        EXPECT_TRUE(parse_number16(u"18446744073709551615", &v, nullptr));
        EXPECT_EQ(v, UINT64_MAX);
        EXPECT_FALSE(parse_number16(u"18446744073709551616", &v, nullptr));
        EXPECT_FALSE(parse_number16(u"99999999999999999999", &v, nullptr));
        EXPECT_FALSE(parse_number16(u"", &v, nullptr));
        EXPECT_FALSE(parse_number16(u"x1", &v, nullptr));
}

// The whole argument must be '@' followed only by digits that fit in 32 bits. On failure, p keeps
// its earlier value of 77.
TEST_F(Cmdline, ProfileFromArgument) {
        struct {
                std::u16string arg;
                bool ok;
                uint32_t profile;
        } cases[] = {
                { u"@3", true, 3 },           { u"@0", true, 0 },    { u"@4294967295", true, UINT32_MAX },
                { u"@4294967296", false, 0 }, { u"@3x", false, 0 },  { u"@", false, 0 },
                { u"@ 3", false, 0 },         { u"3", false, 0 },    { u"@3 ", false, 0 },
        };
        for (auto &c : cases) {
                uint32_t p = 77;
                EXPECT_EQ(parse_profile_from_argument(c.arg.c_str(), &p), c.ok) << fakefw::u16_to_utf8(c.arg);
                EXPECT_EQ(p, c.ok ? c.profile : 77u) << fakefw::u16_to_utf8(c.arg);
        }
}

// A valid leading "@N" word sets the profile and is removed along with the blanks after it. An
// invalid one stays in the text and the profile is 0. Blank options give "", not null. A tab or
// 0x1f anywhere discards the whole options, selector included. 0x7f is only sanitised to a space.
TEST_F(Cmdline, LoadOptionsTable) {
        struct {
                std::u16string options;
                uint32_t profile;
                std::u16string cmdline;
        } cases[] = {
                { u"@1", 1, u"" },
                { u"@2  quiet splash ", 2, u"quiet splash" },
                { u"@2x quiet", 0, u"@2x quiet" },
                { u"@4294967296 quiet", 0, u"@4294967296 quiet" },
                { u"@4294967295", UINT32_MAX, u"" },
                { u"@", 0, u"@" },
                { u"@a", 0, u"@a" },
                { u"   ", 0, u"" },
                { u"a\x7f" u"b  c", 0, u"a b  c" },
                { u"quiet\tsplash", 0, u"<null>" },   // a control unit: ignored whole
                { u"@3\x1f", 0, u"<null>" },          // selector included
                { u"console=ttyS0", 0, u"console=ttyS0" },
        };
        for (auto &c : cases) {
                // The default encoding appends a terminator; passing false, as the next test does,
                // omits it.
                from_bytes(fakefw::utf16le_bytes(c.options));
                EXPECT_EQ(profile, c.profile) << fakefw::u16_to_utf8(c.options);
                EXPECT_EQ(cmdline, c.cmdline) << fakefw::u16_to_utf8(c.options);
        }
}

TEST_F(Cmdline, LoadOptionsReadByBytes) {
        // Odd size: the last byte is ignored; no NUL within the units: copied whole and terminated.
        std::vector<uint8_t> b = fakefw::utf16le_bytes(u"ab", false);
        // The extra 'c' gives 5 bytes. Only whole units are read, so the final byte is dropped.
        b.push_back('c');
        // Offset 1 puts the units at an odd address, so they have to be read byte by byte.
        from_bytes(b, 1); // at an odd address
        EXPECT_EQ(cmdline, u"ab");

        from_bytes(fakefw::utf16le_bytes(u"@5 x y", false), 3);
        EXPECT_EQ(profile, 5u);
        EXPECT_EQ(cmdline, u"x y");

        // A control unit after the NUL does not count.
        std::vector<uint8_t> after = fakefw::utf16le_bytes(u"quiet");
        // These two bytes form a unit 0x0009 after the terminator. The rejection rule looks only
        // up to the NUL.
        after.push_back(0x09);
        after.push_back(0);
        from_bytes(after);
        EXPECT_EQ(cmdline, u"quiet");

        // Fewer than one unit, or no options at all.
        from_bytes({ 'x' });
        // A single byte is less than one unit. The result is no command line at all, with profile
        // 0.
        EXPECT_EQ(cmdline, u"<null>");
        EXPECT_EQ(profile, 0u);
        from_bytes({});
        EXPECT_EQ(cmdline, u"<null>");
}

// argv[0] is skipped and argv[1] may be the selector. The remaining arguments are joined with
// single spaces. Once the shell protocol is present, the load options are ignored even when argc
// is 0 or 1.
TEST_F(Cmdline, ShellArguments) {
        struct {
                std::vector<std::u16string> args;
                uint32_t profile;
                std::u16string cmdline;
        } cases[] = {
                { { u"stub.efi", u"@3", u"console=ttyS0", u"quiet" }, 3, u"console=ttyS0 quiet" },
                { { u"stub.efi", u"@3x", u"quiet" }, 0, u"@3x quiet" },
                { { u"stub.efi", u"@3" }, 3, u"<null>" },
                { { u"stub.efi" }, 0, u"<null>" },
                { {}, 0, u"<null>" },
                // Not sanitised: shell arguments are taken as they are.
                { { u"stub.efi", u" a\tb " }, 0, u" a\tb " },
        };
        for (auto &c : cases) {
                from_shell(c.args);
                EXPECT_EQ(profile, c.profile);
                EXPECT_EQ(cmdline, c.cmdline);
        }
}

// ---- the policy ----

class Policy : public fakefw::FakeFirmwareTest {
protected:
        // Installing the fake TPM's TCG2 protocol lets settle_command_line and cmdline_append
        // measure into PCR 12.
        void SetUp() override {
                FakeFirmwareTest::SetUp();
                fake_cpu_reset();
                li.ImageBase = image;
                memset(sections, 0, sizeof(sections));
                tpm.install_tcg2();
        }


        // The section always starts at offset 0x100, so its text must fit in the 0x1000-byte image
        // after that offset.
        void embedded(const std::string &text) {
                memcpy(image + 0x100, text.data(), text.size());
                sections[UNIFIED_SECTION_CMDLINE] = { text.size(), 0x100, text.size(), 0 };
        }

        std::u16string settle(const char16_t *given) {
                // A null input stays null. Otherwise the input is duplicated into pool memory,
                // because settle_command_line may replace or free the string.
                CHAR16 *c = given ? str16_dup_n(given, SIZE_MAX) : nullptr;
                settle_command_line(&li, sections, &c, &measured);
                return take(c);
        }

        // The texts measured into PCR 12 since the last call, as their event descriptions.
        std::vector<std::u16string> measured_texts() {
                std::vector<std::u16string> texts;
                for (const auto &e : tpm.events) {
                        EXPECT_EQ(e.index, 12u);
                        EXPECT_EQ(e.event_type, EV_IPL);
                        std::u16string text = u16_from(e.event_data);
                        // The text with its NUL is both what is hashed and what the log shows.
                        EXPECT_EQ(e.data, e.event_data);
                        texts.push_back(text);
                }
                // Cleared so that the next call reports only the events logged after this one.
                tpm.events.clear();
                return texts;
        }

        static std::u16string u16_from(const std::vector<uint8_t> &b) {
                // Dividing by 2 drops an odd trailing byte. The last unit must be the NUL, which
                // is then removed.
                std::u16string s(b.size() / 2, 0);
                memcpy(s.data(), b.data(), s.size() * 2);
                EXPECT_TRUE(!s.empty() && s.back() == 0);
                if (!s.empty())
                        s.pop_back();
                return s;
        }

        alignas(8) uint8_t image[0x1000] = {};
        EFI_LOADED_IMAGE_PROTOCOL li{};
        SectionSpan sections[UNIFIED_SECTION_MAX];
        fakefw::FakeTpm tpm{ fw };
        // Starts unset. The tests expect 1 after a successful measurement and 0 after a failed
        // one.
        int measured = MEASURED_UNSET;
};

// The embedded text " root=/dev/sda \n" sanitises to "root=/dev/sda". An invocation text is kept
// and measured if there is no embedded text, or if secure boot is off. In a SEV guest with secure
// boot, even that text is dropped.
TEST_F(Policy, Precedence) {
        // Only an invocation command line that is kept is measured; the embedded text went into PCR 11
        // with its section.
        struct {
                const char16_t *given;
                bool secure_boot, embedded, confidential;
                const char16_t *out;
                bool measured;
        } cases[] = {
                { nullptr, false, true, false, u"root=/dev/sda", false },
                { u"", true, true, false, u"root=/dev/sda", false },
                { nullptr, true, false, false, u"<null>", false },
                { u"quiet", false, true, false, u"quiet", true },
                { u"quiet", true, true, false, u"root=/dev/sda", false }, // the signed text wins
                { u"quiet", true, false, false, u"quiet", true },
                { u"quiet", true, false, true, u"<null>", false },         // no caller-supplied options
                { u"quiet", false, false, true, u"quiet", true },
        };
        for (auto &c : cases) {
                // Reset for each case, so the SEV flag from one case does not carry into the next.
                fake_cpu_reset();
                if (c.confidential)
                        fake_cpu_sev_guest();
                fw.set_secure_boot(c.secure_boot);
                // Cleared so that an earlier case's embedded text does not remain.
                sections[UNIFIED_SECTION_CMDLINE] = {};
                if (c.embedded)
                        embedded(" root=/dev/sda \n");
                measured = MEASURED_UNSET;
                SCOPED_TRACE(fakefw::u16_to_utf8(c.given ? c.given : u"<null>"));
                EXPECT_EQ(settle(c.given), c.out);
                EXPECT_EQ(measured, c.measured ? 1 : MEASURED_UNSET);
                EXPECT_EQ(measured_texts(), c.measured ? std::vector<std::u16string>{ c.given }
                                                       : std::vector<std::u16string>{});
        }
}

TEST_F(Policy, FailedMeasurementKeepsTheText) {
        tpm.tcg2_extend_error = EFI_DEVICE_ERROR;
        // A failed extend still returns the text. It only sets the flag to 0 and prints the error.
        EXPECT_EQ(settle(u"quiet"), u"quiet");
        EXPECT_EQ(measured, 0);
        EXPECT_NE(fw.con_out_utf8().find("Unable to add load options (i.e. kernel command) line measurement to PCR 12"),
                  std::string::npos);

        // Once false, a later success does not make the group true again.
        tpm.tcg2_extend_error = EFI_SUCCESS;
        CHAR16 *cmdline = nullptr;
        cmdline_append(str16_dup_n(u"debug", SIZE_MAX), &cmdline, &measured);
        EXPECT_EQ(take(cmdline), u"debug");
        EXPECT_EQ(measured, 0);
}

// The embedded text is decoded over the section's size: it ends at a NUL, except one swallowed by a
// UTF-8 sequence whose continuation failed.
TEST_F(Policy, EmbeddedTextDecodedOverTheSection) {
        // "\xe5" starts a three-byte sequence, so 'y' and the NUL are taken as its failed
        // continuation bytes and decoding resumes at "junk". "\xc3" swallows the NUL in the same
        // way. A blank section gives "", not null.
        struct {
                std::string section;
                std::u16string text;
        } const cases[] = {
                { std::string("abc\0def", 8), u"abc" },
                { std::string("x\xe5y\0junk", 8), u"xjunk" },
                { std::string("ro\xc3\0 quiet", 10), u"ro quiet" },
                { std::string("quiet\0\0\0\0\0\0\0", 12), u"quiet" },
                { std::string("a\0b", 3), u"a" },
                { " \t ", u"" },
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(fakefw::u16_to_utf8(c.text));
                // Each case overwrites offset 0x100 and the section entry. The new size bounds the
                // read, so bytes left from a longer earlier case are ignored.
                embedded(c.section);
                EXPECT_EQ(settle(nullptr), c.text);
        }
        // The section's size bounds the text.
        memcpy(image + 0x200, "abcdef", 6);
        // "abcdef" has no NUL in its first three bytes, so only the size of 3 ends the text.
        sections[UNIFIED_SECTION_CMDLINE] = { 3, 0x200, 3, 0 };
        EXPECT_EQ(settle(nullptr), u"abc");
}

TEST_F(Policy, Append) {
        // The sanitised text is what is measured and joined; a blank text is neither.
        struct {
                const char16_t *cmdline, *text, *out, *measured_text;
        } cases[] = {
                { u"a", u"b", u"a b", u"b" },
                { nullptr, u" b\t\x7f", u"b", u"b" },
                { u"", u"b", u"b", u"b" },          // an empty command line is replaced, not joined
                { u"a", u"  \t", u"a", nullptr },   // a blank text changes nothing
                { nullptr, u"", u"<null>", nullptr },
        };
        for (auto &c : cases) {
                measured = MEASURED_UNSET;
                CHAR16 *cmdline = c.cmdline ? str16_dup_n(c.cmdline, SIZE_MAX) : nullptr;
                // The text is sanitised before it is measured or joined: " b\t\x7f" becomes "b".
                cmdline_append(str16_dup_n(c.text, SIZE_MAX), &cmdline, &measured);
                EXPECT_EQ(take(cmdline), c.out);
                EXPECT_EQ(measured, c.measured_text ? 1 : MEASURED_UNSET);
                EXPECT_EQ(measured_texts(), c.measured_text ? std::vector<std::u16string>{ c.measured_text }
                                                            : std::vector<std::u16string>{});
        }
}

// The trailing blank of "a b " is trimmed before measuring and joining. Because `joined` is read
// through a const pointer, it is left unchanged.
TEST_F(Policy, AddonCommandLine) {
        // The joined add-on text is measured as one event and stays with its owner.
        std::u16string joined = u"a b ";
        CHAR16 *cmdline = str16_dup_n(u"root=/dev/sda", SIZE_MAX);
        cmdline_append_addons(joined.c_str(), &cmdline, &measured);
        EXPECT_EQ(take(cmdline), u"root=/dev/sda a b");
        EXPECT_EQ(measured_texts(), std::vector<std::u16string>{ u"a b" });
        EXPECT_EQ(joined, u"a b ");

        // A null or empty add-on text leaves a null command line null and measures nothing.
        for (const char16_t *none : { (const char16_t *) nullptr, u"" }) {
                cmdline = nullptr;
                cmdline_append_addons(none, &cmdline, &measured);
                EXPECT_EQ(take(cmdline), u"<null>");
        }
        EXPECT_TRUE(measured_texts().empty());
}

} // namespace
