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
//   power cut                every process of the handset stops at once
//   timer-irq stall|run      stop or restart the timer interrupt's hook (a hung kernel)
//   rng                      "words N": words drawn from the random-number generator
//   kernel                   the board kernel's variables ("big_sleep_enabled N")
//   garp [enable|disable]    the gratuitous-ARP switch ("/proc/net/varlogarp")
#pragma once

inline constexpr char kBoardControlSocket[] = "/run/board/control.sock";

int boardControl_start(const char* path);
void boardControl_stop();
// Runs one command and returns its answer (used by the socket and by tests).
int boardControl_run(const char* command, char* out, unsigned long cap);
// What `power cut` calls. It returns only when it refuses (outside a device
// sandbox); without one installed the command is refused.
void boardControl_setPowerCut(int (*cut)());
