// What the parts of the C interface share: the calling thread's last error
// and the check of a text argument against its field.
#pragma once

#include <cstddef>

namespace kvcapi {

// Clears the calling thread's last error.
void Ok();
// Sets the calling thread's last error (KVCMU_ERR_... and a printf-style
// text) and returns 0.
int Fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ErrorCode();
const char* ErrorText();
// True when text (NULL allowed unless required; empty refused when
// required) fits a field of `field` bytes with its NUL; otherwise the error
// names what and why.
bool TextFits(const char* what, const char* text, size_t field, bool required);

// How many docks are open or still closing (kvcmu_dock_open to the end of
// kvcmu_dock_close).
size_t OpenDocks();

}  // namespace kvcapi
