// ConOut: records the text and every attribute change, and keeps the cursor as a console would.
#include "fakefw-internal.h"

namespace fakefw {

namespace {
// Every ConOut entry point goes through here, so a call made while no fake firmware is current
// fails the test with an exception instead of dereferencing a null firmware.
Firmware *fw() {
        Firmware *f = Firmware::current();
        if (!f)
                throw std::runtime_error("ConOut used with no fake firmware installed");
        return f;
}

// Reset moves the cursor home but leaves the mode and the attribute as they were.
EFI_STATUS EFIAPI co_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
        fw()->note("ConOut.Reset");
        self->Mode->CursorColumn = 0;
        self->Mode->CursorRow = 0;
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI co_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *s) {
        // The text and cursor bookkeeping happen in Firmware::output_string, which updates the
        // firmware's own con_mode_ rather than self->Mode.
        return fw()->output_string(s);
}
EFI_STATUS EFIAPI co_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *s) {
        fw()->note("ConOut.TestString");
        // Only a null string is refused; every non-null string is reported as printable.
        return s ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI co_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns, UINTN *rows) {
        Firmware *f = fw();
        f->note("ConOut.QueryMode");
        // Null outputs are refused before the mode is checked, so QueryMode(5, NULL, NULL) reports
        // EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED.
        if (!columns || !rows)
                return EFI_INVALID_PARAMETER;
        // Modes from MaxMode up are refused; mode 0 is fixed at 80 by 25, and any other valid mode
        // (only mode 1, since init_con_out sets MaxMode to 2) reports con_columns by con_rows.
        if (mode >= (UINTN) self->Mode->MaxMode)
                return EFI_UNSUPPORTED;
        *columns = mode == 0 ? 80 : f->con_columns;
        *rows = mode == 0 ? 25 : f->con_rows;
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI co_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
        Firmware *f = fw();
        f->note("ConOut.SetMode");
        // Recorded before the range check, so refused requests also appear in set_mode_calls.
        f->set_mode_calls.push_back(mode);
        if (mode >= (UINTN) self->Mode->MaxMode)
                return EFI_UNSUPPORTED;
        // Reached only on success, so a refused mode change leaves both the mode and the cursor
        // untouched.
        self->Mode->Mode = (int32_t) mode;
        self->Mode->CursorColumn = 0;
        self->Mode->CursorRow = 0;
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI co_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
        return fw()->set_attribute(attribute);
}
EFI_STATUS EFIAPI co_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
        Firmware *f = fw();
        f->note("ConOut.ClearScreen");
        f->clear_screen_calls++;
        self->Mode->CursorColumn = 0;
        self->Mode->CursorRow = 0;
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI co_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
        Firmware *f = fw();
        f->note("ConOut.SetCursorPosition");
        // Bounds follow the current mode by the same rule as QueryMode: in mode 0, (79, 24) is
        // accepted, while (80, 0) or (0, 25) returns EFI_UNSUPPORTED without moving the cursor.
        UINTN cols = self->Mode->Mode == 0 ? 80 : f->con_columns;
        UINTN rows = self->Mode->Mode == 0 ? 25 : f->con_rows;
        if (column >= cols || row >= rows)
                return EFI_UNSUPPORTED;
        self->Mode->CursorColumn = (int32_t) column;
        self->Mode->CursorRow = (int32_t) row;
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI co_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
        return fw()->enable_cursor(visible);
}
} // namespace

void init_con_out(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p, SIMPLE_TEXT_OUTPUT_MODE *mode) {
        p->Reset = co_reset;
        p->OutputString = co_output_string;
        p->TestString = co_test_string;
        p->QueryMode = co_query_mode;
        p->SetMode = co_set_mode;
        p->SetAttribute = co_set_attribute;
        p->ClearScreen = co_clear_screen;
        p->SetCursorPosition = co_set_cursor_position;
        p->EnableCursor = co_enable_cursor;
        p->Mode = mode;
        mode->MaxMode = 2;
        mode->Mode = 0;
        mode->Attribute = 0x07; // light gray on black
        mode->CursorColumn = 0;
        mode->CursorRow = 0;
        mode->CursorVisible = TRUE;
}

EFI_STATUS Firmware::output_string(const CHAR16 *s) {
        note("ConOut.OutputString");
        // The null check comes before the injected error, so a null string reports
        // EFI_INVALID_PARAMETER even when output_string_error is set; the call is noted either
        // way.
        if (!s)
                return EFI_INVALID_PARAMETER;
        if (output_string_error != EFI_SUCCESS)
                return output_string_error;
        UINTN cols = con_mode_.Mode == 0 ? 80 : con_columns;
        UINTN rows = con_mode_.Mode == 0 ? 25 : con_rows;
        // Every character, control characters included, is appended to con_text_ before the cursor
        // moves.
        for (const CHAR16 *p = s; *p; p++) {
                con_text_.push_back(*p);
                switch (*p) {
                case u'\r':
                        con_mode_.CursorColumn = 0;
                        break;
                case u'\n':
                        // The screen never scrolls: a line feed on the last row leaves the row
                        // where it is, and a line feed never returns the column to 0.
                        if ((UINTN) con_mode_.CursorRow + 1 < rows)
                                con_mode_.CursorRow++;
                        break;
                case u'\b':
                        if (con_mode_.CursorColumn > 0)
                                con_mode_.CursorColumn--;
                        break;
                default:
                        // Printing wraps at the right edge: in mode 0 with the cursor at column
                        // 79, row 24, one character takes the column to 80, which resets it to 0,
                        // and the row stays 24 because 25 is not below 25.
                        if ((UINTN) ++con_mode_.CursorColumn >= cols) {
                                con_mode_.CursorColumn = 0;
                                if ((UINTN) con_mode_.CursorRow + 1 < rows)
                                        con_mode_.CursorRow++;
                        }
                }
        }
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_attribute(UINTN attribute) {
        note("ConOut.SetAttribute");
        // The call is logged with the length of the text written so far, so tests can tell which
        // characters followed which attribute; refused values are logged too.
        attr_calls_.push_back({ attribute, con_text_.size() });
        // Values above 0x7f are refused and leave Mode->Attribute unchanged.
        if (attribute > 0x7f)
                return EFI_UNSUPPORTED;
        con_mode_.Attribute = (int32_t) attribute;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::enable_cursor(BOOLEAN visible) {
        note("ConOut.EnableCursor");
        cursor_calls_.push_back(visible);
        // Always succeeds, and the requested visibility is stored as given.
        con_mode_.CursorVisible = visible;
        return EFI_SUCCESS;
}

} // namespace fakefw
