// Copying a rule's answer out to a host's buffer (the exported rules).
#pragma once

#include <string>

// Copies text with its NUL into out of size bytes: 1, or 0 (out emptied)
// when it does not fit or out is null.
int CopyRuleText(const std::string& text, char* out, int size);
