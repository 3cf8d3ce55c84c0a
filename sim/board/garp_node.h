// "/proc/net/varlogarp": the kernel's gratuitous-ARP switch. It reads
// "enabled" or "disabled" and takes "enable" or "disable"; each time it is
// switched on, one gratuitous ARP for tiwlan0's IPv4 address goes out.
#pragma once

#include <string>

int garpNode_attach();
void garpNode_detach();
// `boardctl garp [enable|disable]`: rest is what follows the command word.
std::string garpNode_command(const std::string& rest);
