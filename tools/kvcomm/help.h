// kvcomm's help texts, from one source: --help, COMMAND --help, the man
// page (--man, kept as kvcomm.1 beside the sources) and the bash
// completion script (--completion, kept as kvcomm.bash-completion).
#pragma once

#include <cstdio>

#include "commands.h"

namespace kvcomm {

void PrintGlobalHelp(FILE* f);
void PrintCommandHelp(const Command& c, FILE* f);
void PrintManPage(FILE* f);
void PrintBashCompletion(FILE* f);

}  // namespace kvcomm
