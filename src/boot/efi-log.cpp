#include "efi-log.h"

#include "efi-string.h"
#include "efi/console-control.h"
#include "efi/rng.h"
#include "efi/simple-text-output.h"
#include "efi/system-table.h"

// The guard value that instrumented frames copy on entry and compare before returning. The compiler
// names it __stack_chk_guard; it is defined here for both targets so that the firmware build and the
// host library agree on one definition. (Host compilers on x86-64 Linux use their thread-local canary
// instead, so there it is only an ordinary variable.)
extern "C" {
constinit uint64_t __stack_chk_guard = 0x3a8e9c1f5b7d2e64ULL;
}
constinit uint64_t &stack_guard = __stack_chk_guard;

constinit uint32_t log_message_count = 0;
constinit bool assertion_active = false;

// Foreground colours on black, by syslog level.
static constexpr UINTN log_level_colours[8] = {
        0x0C, 0x0C, 0x0C, 0x0C, // emergency to error: light red
        0x0E,                   // warning: yellow
        0x0F, 0x0F,             // notice, info: white
        0x07,                   // debug: light grey (never printed)
};

static constexpr UINTN ATTRIBUTE_LIGHT_RED = 0x0C;

EFI_STATUS log_message(EFI_STATUS status, LogLevel level, const char *format, ...) {
        // Debug messages, and anything less severe, are not shown on the console.
        if (level >= LOG_DEBUG)
                return status;
        if (level < 0)
                level = 0;

        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
        UINTN attribute = (UINTN) out->Mode->Attribute;
        // A message starts on a line of its own.
        if (out->Mode->CursorColumn > 0)
                out->OutputString(out, u"\r\n");
        out->SetAttribute(out, log_level_colours[level]);

        va_list ap;
        va_start(ap, format);
        printf_internal(status, format, ap, false);
        va_end(ap);

        out->OutputString(out, u"\r\n");
        out->SetAttribute(out, attribute);
        log_message_count++;
        return status;
}

void pause_after_messages(void) {
        if (log_message_count == 0)
                return;
        // 2.5 s per message gives the reader time before the screen changes; at most 10 s.
        uint32_t n = log_message_count < 4 ? log_message_count : 4;
        BS->Stall((UINTN) n * 2500000);
        log_message_count = 0;
}

void halt_forever(void) {
        // Never reset: the reader should be able to see why the machine stopped.
        for (;;)
                BS->Stall(60000000);
}

void print_fatal_and_halt(const CHAR16 *message) {
        // No formatting and no allocation here: this is the path for when those are what broke.
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
        if (out->Mode->CursorColumn > 0)
                out->OutputString(out, u"\r\n");
        out->SetAttribute(out, ATTRIBUTE_LIGHT_RED);
        out->OutputString(out, message);
        halt_forever();
}

void efi_assert(const char *expression, const char *file, unsigned line, const char *function) {
        // A failure while the previous one is being reported (the report itself could not allocate, say)
        // must not recurse.
        if (assertion_active)
                print_fatal_and_halt(u"kelvane-boot: Nested assertion failure, halting.");
        assertion_active = true;
        log_error("kelvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", expression, file, line, function);
        halt_forever();
}

void halt_unknown_error(void) {
        print_fatal_and_halt(u"kelvane-boot: Unknown error, halting.");
}

void stack_guard_failed(void) {
        print_fatal_and_halt(u"kelvane-boot: Stack check failed, halting.");
}

// Runs before any guarded frame exists and changes the value guarded frames compare against, so it
// must not carry a guard itself.
__attribute__((no_stack_protector, noinline)) void seed_stack_guard(void) {
        // Taken only from a call that succeeded: a failing RNG may leave its output untouched, which
        // would keep the build-time value, or half written.
        EFI_RNG_PROTOCOL *rng = nullptr;
        uint64_t random = 0;
        if (locate_protocol(&rng) == EFI_SUCCESS && rng &&
            rng->GetRNG(rng, nullptr, sizeof(random), (uint8_t *) &random) == EFI_SUCCESS) {
                stack_guard = random;
                return;
        }
        // Without a random source, at least the load address varies: mix in an address inside the
        // image's code section, which the firmware's relocation of the image decides.
        stack_guard ^= (uint64_t) (uintptr_t) &seed_stack_guard;
}

void console_reapply_attribute(UINTN attribute) {
        // Some consoles only take up an attribute when it changes; toggling the brightness bit and
        // back makes the following text use it again.
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
        out->SetAttribute(out, attribute ^ 0x08);
        out->SetAttribute(out, attribute);
}

EFI_STATUS console_set_graphics_mode(bool graphics) {
        EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
        EFI_STATUS err = locate_protocol(&control);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS; // most firmware has no such protocol and needs no switch
        if (EFI_ERROR(err))
                return err;

        EFI_CONSOLE_CONTROL_SCREEN_MODE current = EfiConsoleControlScreenText;
        BOOLEAN graphics_exists = FALSE, std_in_locked = FALSE;
        err = control->GetMode(control, &current, &graphics_exists, &std_in_locked);
        if (EFI_ERROR(err))
                return err;

        EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics
                                                          : EfiConsoleControlScreenText;
        if (current == wanted)
                return EFI_SUCCESS;

        // The switch clears what is on screen.
        pause_after_messages();
        err = control->SetMode(control, wanted);
        ST->ConOut->EnableCursor(ST->ConOut, FALSE);
        return err;
}
