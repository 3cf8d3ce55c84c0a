// prefimport: imports an XML configuration package, reports the outcome in
// the phone's status-message log and deletes the package.
#pragma once

inline constexpr unsigned kPrefimportPhraseDone = 6108;
inline constexpr unsigned kPrefimportPhraseFailed = 6107;

// The whole tool; returns its exit status (-1 when the file cannot be read).
int prefimport_main(int argc, const char* const* argv);
