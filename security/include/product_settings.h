// Product settings: values that are the same on every handset of the product
// (fixed pieces of key derivations, factory secrets). They live in one
// root-only file, never in the code, and are never logged.
#pragma once

#include <cstddef>

constexpr const char* kProductSettingsPath = "/etc/product.conf";
constexpr size_t kProductSettingMax = 256;  // longest value, NUL included

// Copies the value of `name` into out: 0 found; 1 no such entry or the file
// cannot be read (or is not a root-only regular file); 2 value too long.
int prodSet_get(const char* name, char* out, size_t outSize);

// Tests point the reader at their own file; null restores the default. 0, or
// -1 for a path that is not absolute.
int prodSet_setPath(const char* path);
