// Status numbers of the certificate programs.
#pragma once

constexpr int kGcOk = 0;
constexpr int kGcErrMemory = 1792;    // memory short
constexpr int kGcErrBadArg = 1799;    // null or bad argument, not configured
constexpr int kGcErrBadKey = 1800;    // no key format fits
constexpr int kGcErrTagMismatch = 1805;  // a value the attribute's string type cannot hold
constexpr int kGcErrFile = 1862;      // a file cannot be opened, positioned or read
constexpr int kGcErrFailed = 1873;    // an operation of the library failed
