// The test fixture around the fake firmware.
#include "efi-log.h"
#include "fakefw.h"

namespace fakefw {

static void reset_stub_state() {
        assertion_active = false;
        log_message_count = 0;
}

void FakeFirmwareTest::SetUp() {
        reset_stub_state();
        fw.install();
}

void FakeFirmwareTest::TearDown() {
        // A halting test leaves its assertion marked active.
        reset_stub_state();
        fw.check_leaks();
        fw.uninstall();
}

void FakeFirmwareTest::expect_halt(const std::function<void()> &f, const std::string &expression) {
        fw.ignore_leaks();
        EXPECT_THROW(f(), Halted);
        std::string t = fw.con_out_utf8();
        EXPECT_NE(t.find("Assertion '" + expression + "' failed"), std::string::npos) << t;
        assertion_active = false;
        fw.clear_con_out();
}

} // namespace fakefw
