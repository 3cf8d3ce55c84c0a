// The board's control socket: one text command a connection, one answer.
//   log                      the kernel log ring
//   modules                  the loaded modules, one a line
//   load NAME [p=v ...]      load a module; answers its init's result
//   unload NAME
//   cookie                   the cookie words, hexadecimal
//   cookie-magic set|clear   set or clear the cookie's magic
//   dsp ...                  the DSP (sim/board/README.md)
//   tps ...                  the power chip
//   gpio ...                 the GPIO banks and MPUIO
#pragma once

inline constexpr char kBoardControlSocket[] = "/run/board/control.sock";

int boardControl_start(const char* path);
void boardControl_stop();
// Runs one command and returns its answer (used by the socket and by tests).
int boardControl_run(const char* command, char* out, unsigned long cap);
