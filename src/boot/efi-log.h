// Logging, assertions, halting, the stack guard and console mode switching.
#pragma once

#include "efi/efi.h"

typedef int LogLevel;
constexpr LogLevel LOG_ERR = 3;
constexpr LogLevel LOG_WARNING = 4;
constexpr LogLevel LOG_NOTICE = 5;
constexpr LogLevel LOG_INFO = 6;
constexpr LogLevel LOG_DEBUG = 7;

extern uint32_t log_message_count;
extern bool assertion_active;
extern uint64_t &stack_guard;

// Prints the formatted message at the level and returns `status` unchanged. Every format begins
// with "%s:%i@%s: " and its first three arguments name the call site; use the macros below.
EFI_STATUS log_message(EFI_STATUS status, LogLevel level, const char *format, ...);

#define log_full(status, level, fmt, ...) \
        log_message((status), (level), "%s:%i@%s: " fmt, __FILE__, (int) __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_error_status(status, fmt, ...) log_full((status), LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warning_status(status, fmt, ...) log_full((status), LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug_status(status, fmt, ...) log_full((status), LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_error(fmt, ...) log_full(EFI_SUCCESS, LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(fmt, ...) log_full(EFI_SUCCESS, LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(fmt, ...) log_full(EFI_SUCCESS, LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

[[noreturn]] void efi_assert(const char *expression, const char *file, unsigned line, const char *function);
[[noreturn]] void print_fatal_and_halt(const CHAR16 *message);
[[noreturn]] void halt_forever(void);
[[noreturn]] void halt_unknown_error(void);
[[noreturn]] void stack_guard_failed(void);

// A checked invariant: halts with the expression text when it does not hold.
#define EFI_ASSERT(expr) ((expr) ? (void) 0 : efi_assert(#expr, __FILE__, __LINE__, __func__))
// The same with an explicit text, where the expression written in the code differs from the one reported.
#define EFI_ASSERT_MSG(expr, text) ((expr) ? (void) 0 : efi_assert((text), __FILE__, __LINE__, __func__))
#define EFI_ASSERT_NOT_REACHED() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)

void pause_after_messages(void);
void seed_stack_guard(void);
void console_reapply_attribute(UINTN attribute);
EFI_STATUS console_set_graphics_mode(bool graphics);
