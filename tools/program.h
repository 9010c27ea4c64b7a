// The name that the program's messages start with. Each program defines it once, beside its main;
// the pieces that programs share take it from here.
#pragma once

extern const char* const kProgramName;
