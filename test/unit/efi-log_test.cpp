// Logging, the message pause, assertions and halting, the stack guard and the console mode switch.
#include <cstdio>
#include <cstdlib>
#include <sys/personality.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "efi-log.h"
#include "efi-string.h"
#include "efi/console-control.h"
#include "efi/rng.h"
#include "fakefw.h"
#include "util.h"

namespace {

// Runs on the fake firmware. text() is everything written to ConOut as UTF-8. attributes() lists
// the SetAttribute values in call order.
class Log : public fakefw::FakeFirmwareTest {
protected:
        std::string text() const { return fw.con_out_utf8(); }
        std::vector<UINTN> attributes() const {
                std::vector<UINTN> v;
                for (auto &c : fw.attribute_calls())
                        v.push_back(c.attribute);
                return v;
        }
};

// Debug-level calls return their status unchanged, print nothing, set no colour and are not
// counted.
TEST_F(Log, DebugPrintsNothing) {
        EXPECT_EQ(log_debug_status(EFI_NOT_FOUND, "quiet %m"), EFI_NOT_FOUND);
        EXPECT_EQ(log_full(EFI_LOAD_ERROR, LOG_DEBUG, "quiet"), EFI_LOAD_ERROR);
        EXPECT_EQ(text(), "");
        EXPECT_TRUE(fw.attribute_calls().empty());
        EXPECT_EQ(log_message_count, 0u);
}

// Starts from attribute 0x1F so that restoring the previous attribute can be told apart from
// resetting to a default.
TEST_F(Log, ErrorLineColourAndCount) {
        fw.con_out_mode().Attribute = 0x1F;
        EXPECT_EQ(log_error_status(EFI_ACCESS_DENIED, "Cannot open %s: %m", "x"), EFI_ACCESS_DENIED);

        // Prefix: source path, line, function; the message; the line ended.
        std::string t = text();
        // %m renders the status as its text. TestBody is the function gtest generates for the test
        // body.
        std::string want_end = "@TestBody: Cannot open x: Access denied\r\n";
        ASSERT_GE(t.size(), want_end.size());
        EXPECT_EQ(t.substr(t.size() - want_end.size()), want_end) << t;
        EXPECT_NE(t.find("efi-log_test.cpp:"), std::string::npos) << t;
        // The only CR LF is the final one: with the cursor in column 0, no line break comes first.
        EXPECT_EQ(t.find("\r\n"), t.size() - 2) << "no empty line before a message in column 0";

        // Light red for the message, then the attribute from before.
        EXPECT_EQ(attributes(), (std::vector<UINTN>{ 0x0C, 0x1F }));
        // The mode holds the old attribute again after the message.
        EXPECT_EQ(fw.con_out_mode().Attribute, 0x1F);
        EXPECT_EQ(fw.con_out_mode().CursorColumn, 0);
        EXPECT_EQ(log_message_count, 1u);
}

// Levels 0 and 2, below LOG_ERR, also get light red (0x0C). Warning gets yellow (0x0E), and notice
// and info get white (0x0F). All six calls count as messages.
TEST_F(Log, LevelColours) {
        struct Case {
                LogLevel level;
                UINTN colour;
        } cases[] = { { 0, 0x0C }, { 2, 0x0C }, { LOG_ERR, 0x0C }, { LOG_WARNING, 0x0E }, { LOG_NOTICE, 0x0F },
                      { LOG_INFO, 0x0F } };
        for (const Case &c : cases) {
                size_t before = fw.attribute_calls().size();
                EXPECT_EQ(log_full(EFI_SUCCESS, c.level, "m"), EFI_SUCCESS);
                ASSERT_GT(fw.attribute_calls().size(), before);
                EXPECT_EQ(fw.attribute_calls()[before].attribute, c.colour) << c.level;
        }
        EXPECT_EQ(log_message_count, 6u);
}

// The cursor stands after "progress...", so the message first ends that line.
TEST_F(Log, MessageAfterUnfinishedLineStartsOnNewLine) {
        ST->ConOut->OutputString(ST->ConOut, u"progress...");
        log_warning("Something");
        std::string t = text();
        EXPECT_EQ(t.rfind("progress...\r\n", 0), 0u) << t;
        EXPECT_EQ(t.substr(t.size() - 11), "Something\r\n");
        // 0x0E is yellow, the warning colour.
        EXPECT_EQ(fw.attribute_calls().front().attribute, 0x0Eu);
        // The CR LF before the message is written in the old attribute.
        EXPECT_EQ(fw.attribute_calls().front().text_offset, 13u);
}

// The attributes checked last show the sequence and the final restore of 0x07, the attribute the
// fake console starts with.
TEST_F(Log, MultiLineMessageReappliesColour) {
        log_error("one\ntwo");
        EXPECT_NE(text().find("one\r\ntwo\r\n"), std::string::npos);
        // Colour, toggle and re-apply after the first line, then the kept attribute.
        EXPECT_EQ(attributes(), (std::vector<UINTN>{ 0x0C, 0x04, 0x0C, 0x07 }));
}

// Each pending message adds 2.5 s of stall, capped at 10 s: 3 messages give 7 500 000 µs, while 4
// and 9 both give 10 000 000. Every pause resets the count, which keeps the cases independent
// inside one test.
TEST_F(Log, PauseLengths) {
        struct Case {
                uint32_t messages;
                UINTN stall; // 0: no stall
        } cases[] = { { 0, 0 }, { 1, 2500000 }, { 3, 7500000 }, { 4, 10000000 }, { 9, 10000000 } };
        for (const Case &c : cases) {
                for (uint32_t i = 0; i < c.messages; i++)
                        log_warning("m%u", i);
                size_t before = fw.stalls().size();
                pause_after_messages();
                if (c.stall == 0) {
                        EXPECT_EQ(fw.stalls().size(), before);
                } else {
                        ASSERT_EQ(fw.stalls().size(), before + 1);
                        EXPECT_EQ(fw.stalls().back(), c.stall) << c.messages;
                }
                EXPECT_EQ(log_message_count, 0u);
        }
}

// Two pending messages would cause a pause if the assertion paused. The stall check below shows
// that it does not.
TEST_F(Log, AssertionPrintsAndHalts) {
        log_message_count = 2;
        EXPECT_THROW(efi_assert("a == b", "src/boot/x.cpp", 12, "frob"), fakefw::Halted);
        std::string t = text();
        EXPECT_NE(t.find("@efi_assert: kelvane-boot: Assertion 'a == b' failed at src/boot/x.cpp:12@frob, halting.\r\n"),
                  std::string::npos)
                << t;
        // The line's prefix is the location in the logging code, not that of the failed assertion.
        EXPECT_NE(t.find("src/boot/efi-log.cpp:"), std::string::npos) << t;
        EXPECT_EQ(fw.attribute_calls().front().attribute, 0x0Cu);
        // Stays set after the halt; later tests clear it by hand before the next assertion.
        EXPECT_TRUE(assertion_active);
        // No pause before the halt: the only stall is the halt's.
        ASSERT_EQ(fw.stalls().size(), 1u);
        // The only stall is the halt's own.
        EXPECT_EQ(fw.stalls()[0], fakefw::HALT_STALL_US);
}

// assertion_active is cleared between the macros, since the first halt leaves it set.
TEST_F(Log, AssertMacros) {
        int x = 1;
        EXPECT_THROW(EFI_ASSERT(x == 2), fakefw::Halted);
        EXPECT_NE(text().find("Assertion 'x == 2' failed at "), std::string::npos) << text();
        // Without this, the next assertion would take the nested-assertion path.
        assertion_active = false;
        EXPECT_THROW(EFI_ASSERT_NOT_REACHED(), fakefw::Halted);
        EXPECT_NE(text().find("Assertion 'Code should not be reached' failed"), std::string::npos) << text();
        assertion_active = false;
        EFI_ASSERT(x == 1); // holds: nothing happens
}

// Every pool allocation over one byte fails, so the report's buffer cannot be had. Leaks are
// ignored because the halt throws out in the middle of the report.
TEST_F(Log, NestedAssertionDoesNotRecurse) {
        // The report of an assertion with a long expression needs a pool buffer; when the pool refuses,
        // the allocator's own assertion fires inside the report.
        fw.ignore_leaks();
        fw.inject.fail_pool_larger_than = 1;
        std::string expr(200, 'e');
        EXPECT_THROW(efi_assert(expr.c_str(), "f.cpp", 1, "g"), fakefw::Halted);
        std::string t = text();
        EXPECT_TRUE(t.ends_with("kelvane-boot: Nested assertion failure, halting.")) << t;
        EXPECT_EQ(fw.attribute_calls().back().attribute, 0x0Cu);
}

// Each fatal path ends a half-written line with CR LF, then prints its line in light red with no
// trailing line break. It allocates nothing and leaves the message count alone.
TEST_F(Log, FatalLines) {
        struct Case {
                void (*halt)();
                std::string line;
        } cases[] = {
                { [] { print_fatal_and_halt(u"custom fatal"); }, "custom fatal" },
                { [] { halt_unknown_error(); }, "kelvane-boot: Unknown error, halting." },
                { [] { stack_guard_failed(); }, "kelvane-boot: Stack check failed, halting." },
        };
        for (const Case &c : cases) {
                // Clears the output, so text() holds only this iteration.
                fw.clear_con_out();
                ST->ConOut->OutputString(ST->ConOut, u"half a line");
                size_t pool_before = fw.pool_allocations();
                uint32_t count_before = log_message_count;
                // Halted is how the fake firmware ends a halt that would otherwise never return.
                EXPECT_THROW(c.halt(), fakefw::Halted);
                EXPECT_EQ(text(), "half a line\r\n" + c.line);
                EXPECT_EQ(fw.attribute_calls().back().attribute, 0x0Cu);
                EXPECT_EQ(fw.pool_allocations(), pool_before); // no formatting, no allocation
                EXPECT_EQ(log_message_count, count_before);
        }
        // In column 0 no line break comes first.
        fw.clear_con_out();
        // With the cursor in column 0, the output is the bare message.
        fw.con_out_mode().CursorColumn = 0;
        EXPECT_THROW(print_fatal_and_halt(u"x"), fakefw::Halted);
        EXPECT_EQ(text(), "x");
}

// Halting ends with the fake's halt stall, which is what throws Halted.
TEST_F(Log, HaltStallsForever) {
        EXPECT_THROW(halt_forever(), fakefw::Halted);
        EXPECT_EQ(fw.stalls().back(), fakefw::HALT_STALL_US);
}

// ---- stack guard ----

struct FakeRng {
        // Filled in by each test before it is installed; only GetRNG is set.
        EFI_RNG_PROTOCOL proto;
        unsigned calls = 0;
        size_t length = 0;
        bool algorithm_null = false;
        EFI_STATUS status = EFI_SUCCESS; // answered after the bytes are written
};
// rng_get ignores self and reaches the current fake through this pointer, so a test must set it
// before seeding.
FakeRng *the_rng;

// Writes 0xA0, 0xA1, … into value and then answers the stored status, so a failing call still
// leaves bytes behind. Read as a little-endian 64-bit value, 8 bytes give 0xA7A6A5A4A3A2A1A0.
EFI_STATUS EFIAPI rng_get(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value) {
        the_rng->calls++;
        the_rng->length = length;
        the_rng->algorithm_null = algorithm == nullptr;
        for (UINTN i = 0; i < length; i++)
                value[i] = (uint8_t) (0xA0 + i);
        return the_rng->status;
}

// Saves and restores the global stack_guard, so a seeded value never reaches other tests.
class StackGuard : public Log {
protected:
        void SetUp() override {
                Log::SetUp();
                saved_ = stack_guard;
        }
        void TearDown() override {
                stack_guard = saved_;
                Log::TearDown();
        }
        uint64_t saved_ = 0;
};

// Installs the fake RNG on a new handle and expects exactly one call, for 8 bytes with no
// algorithm named.
TEST_F(StackGuard, TakesRandomBytes) {
        FakeRng rng{};
        rng.proto.GetRNG = rng_get;
        the_rng = &rng;
        fw.install_protocol(nullptr, EFI_RNG_PROTOCOL::guid, &rng.proto);
        seed_stack_guard();
        EXPECT_EQ(rng.calls, 1u);
        EXPECT_EQ(rng.length, 8u);
        EXPECT_TRUE(rng.algorithm_null);
        // The guard holds the RNG bytes exactly as rng_get wrote them.
        EXPECT_EQ(stack_guard, 0xA7A6A5A4A3A2A1A0ULL);
}

// With no RNG installed, seeding still changes the guard and never leaves it at zero.
TEST_F(StackGuard, WithoutRngMixesLoadAddress) {
        EXPECT_NE(stack_guard, 0u); // the build-time value
        uint64_t before = stack_guard;
        seed_stack_guard();
        EXPECT_NE(stack_guard, before);
        EXPECT_NE(stack_guard, 0u);
}

// An RNG that fails, whatever it wrote, counts as none: the guard never keeps the build-time value.
TEST_F(StackGuard, FailingRngCountsAsNone) {
        const uint64_t start = stack_guard;
        seed_stack_guard();
        // The reference value for seeding from start with no RNG. The failing cases below must
        // match it exactly.
        const uint64_t without_rng = stack_guard;

        EXPECT_NE(without_rng, start);

        // One that writes nothing when it fails ...
        fakefw::FakeRng &silent = fw.install_rng();
        // The fake firmware's own RNG, set to fail.
        silent.status = EFI_NOT_READY;
        stack_guard = start;
        seed_stack_guard();
        EXPECT_EQ(silent.calls.size(), 1u);
        // Equal to the no-RNG result, so the failed call left no trace in the guard.
        EXPECT_EQ(stack_guard, without_rng);
        // Removes the silent RNG, so only the byte-writing one below is found.
        fw.uninstall_protocol(fw.handles_with(EFI_RNG_PROTOCOL::guid).at(0), EFI_RNG_PROTOCOL::guid);

        // ... and one that writes its bytes, then fails.
        FakeRng rng{};
        // This one writes all 8 bytes before returning EFI_DEVICE_ERROR.
        rng.proto.GetRNG = rng_get;
        rng.status = EFI_DEVICE_ERROR;
        the_rng = &rng;
        fw.install_protocol(nullptr, EFI_RNG_PROTOCOL::guid, &rng.proto);
        stack_guard = start;
        seed_stack_guard();
        EXPECT_EQ(rng.calls, 1u);
        // Those bytes are ignored as well.
        EXPECT_EQ(stack_guard, without_rng);
}

// Run as a child: prints the guard after seeding without an RNG.
TEST_F(StackGuard, ChildReport) {
        // Only the parent test sets this variable; a normal run skips this test.
        if (!getenv("KV_STACK_GUARD_CHILD"))
                GTEST_SKIP() << "only as the child of DiffersBetweenLoads";
        seed_stack_guard();
        printf("GUARD=%016llx\n", (unsigned long long) stack_guard);
}

// Runs this program again as a child, limited to ChildReport. Returns its GUARD= line, or an empty
// string on any failure.
std::string run_child() {
        char self[4096];
        // readlink adds no NUL. Reading at most size − 1 bytes leaves room for the one written
        // below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
                return "";
        self[n] = 0;
        // Quotes the path for the shell, sets the variable only for the child and drops its
        // stderr.
        std::string cmd = std::string("KV_STACK_GUARD_CHILD=1 '") + self +
                          "' --gtest_filter=StackGuard.ChildReport 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
                return "";
        char line[256];
        std::string guard;
        // Keeps the last GUARD= line; any other output is ignored.
        while (fgets(line, sizeof(line), p))
                if (std::string(line).rfind("GUARD=", 0) == 0)
                        guard = line;
        pclose(p);
        return guard;
}

// Whether the kernel places this program at the same address on every run (ASLR off system-wide, or
// for this process and its children, as under a debugger).
bool load_address_fixed() {
        // 0xffffffff only queries the persona without changing it; ADDR_NO_RANDOMIZE is set, for
        // example, under a debugger.
        if (personality(0xffffffff) & ADDR_NO_RANDOMIZE)
                return true;
        // A value of 0 in this file means randomisation is off system-wide; an unreadable file
        // counts as randomised.
        FILE *f = fopen("/proc/sys/kernel/randomize_va_space", "r");
        if (!f)
                return false;
        int level = -1;
        bool fixed = fscanf(f, "%d", &level) == 1 && level == 0;
        fclose(f);
        return fixed;
}

// Both children seed without an RNG. Loaded at different addresses, they are expected to print
// different guards.
TEST(StackGuardLoads, DiffersBetweenLoads) {
        if (load_address_fixed())
                GTEST_SKIP() << "address space randomisation is off: every run loads at the same address";
        // Two runs of this (position-independent) test program are loaded at different addresses.
        std::string a = run_child(), b = run_child();
        // An empty line means the child could not be run or printed nothing.
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_NE(a, b);
}

// ---- console mode switch ----

struct FakeConsoleControl {
        // GetMode and SetMode are pointed at the fakes by ConsoleMode::install.
        EFI_CONSOLE_CONTROL_PROTOCOL proto;
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
        // A nonzero value makes the matching call fail with it.
        EFI_STATUS get_error = EFI_SUCCESS, set_error = EFI_SUCCESS;
        // Every SetMode request is recorded, including ones that fail.
        std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_calls;
};
// Reached by the fake calls, which ignore their protocol argument.
FakeConsoleControl *the_control;

// On success it reports the stored mode, with graphics available and not locked.
EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                              BOOLEAN *graphics_exists, BOOLEAN *locked) {
        if (the_control->get_error)
                return the_control->get_error;
        *mode = the_control->mode;
        *graphics_exists = TRUE;
        *locked = FALSE;
        return EFI_SUCCESS;
}

// Records the request before failing, so a failed switch still shows up in set_calls.
EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        the_control->set_calls.push_back(mode);
        if (the_control->set_error)
                return the_control->set_error;
        the_control->mode = mode;
        return EFI_SUCCESS;
}

class ConsoleMode : public Log {
protected:
        // Installs the fake on a new handle. Tests that never call it see no console control
        // protocol.
        void install() {
                control.proto.GetMode = cc_get_mode;
                control.proto.SetMode = cc_set_mode;
                the_control = &control;
                fw.install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL::guid, &control.proto);
        }
        FakeConsoleControl control;
};

// With no protocol, the call succeeds without pausing and without touching the cursor. The pending
// message stays counted.
TEST_F(ConsoleMode, AbsentProtocolIsSuccess) {
        log_warning("w");
        EXPECT_EQ(console_set_graphics_mode(true), EFI_SUCCESS);
        EXPECT_TRUE(fw.stalls().empty());
        EXPECT_TRUE(fw.enable_cursor_calls().empty());
        EXPECT_EQ(log_message_count, 1u);
}

// The fake starts in text mode, so asking for text needs no SetMode and no pause.
TEST_F(ConsoleMode, SameModeDoesNothing) {
        install();
        log_warning("w");
        EXPECT_EQ(console_set_graphics_mode(false), EFI_SUCCESS);
        EXPECT_TRUE(control.set_calls.empty());
        EXPECT_TRUE(fw.stalls().empty());
        EXPECT_TRUE(fw.enable_cursor_calls().empty());
        EXPECT_EQ(log_message_count, 1u);
}

// One pending message makes a 2.5 s pause before the switch, and the count is reset. The cursor is
// then hidden.
TEST_F(ConsoleMode, SwitchPausesAndHidesCursor) {
        install();
        log_warning("w");
        EXPECT_EQ(console_set_graphics_mode(true), EFI_SUCCESS);
        EXPECT_EQ(control.set_calls, (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenGraphics }));
        EXPECT_EQ(fw.stalls(), (std::vector<UINTN>{ 2500000 }));
        EXPECT_EQ(log_message_count, 0u);
        EXPECT_EQ(fw.enable_cursor_calls(), (std::vector<BOOLEAN>{ FALSE }));

        // Switching back makes a second EnableCursor call; its argument is not checked.
        EXPECT_EQ(console_set_graphics_mode(false), EFI_SUCCESS);
        EXPECT_EQ(control.set_calls.back(), EfiConsoleControlScreenText);
        EXPECT_EQ(fw.enable_cursor_calls().size(), 2u);
}

TEST_F(ConsoleMode, Failures) {
        install();
        // A GetMode error is returned as is, and no switch is attempted.
        control.get_error = EFI_DEVICE_ERROR;
        EXPECT_EQ(console_set_graphics_mode(true), EFI_DEVICE_ERROR);
        EXPECT_TRUE(control.set_calls.empty());

        control.get_error = EFI_SUCCESS;
        // A SetMode error is returned, yet the cursor is still hidden.
        control.set_error = EFI_UNSUPPORTED;
        EXPECT_EQ(console_set_graphics_mode(true), EFI_UNSUPPORTED);
        EXPECT_EQ(fw.enable_cursor_calls().size(), 1u); // the cursor is hidden all the same
}

} // namespace
