// The board's network devices over the sandbox's interfaces.
#pragma once

// Registers every Ethernet interface as a kernel device and follows link
// events from then on; the device count, or a negative error.
int boardNet_attach();
// Unregisters them all and stops the threads.
void boardNet_detach();
