// What the security log writes, collected for tests: install it with
// secLog_setTestSink(secLogCaptureSink).
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct SecLogCapture {
    std::mutex lock;
    std::vector<std::string> lines;
};

inline SecLogCapture& secLogCapture() {
    static SecLogCapture c;
    return c;
}

inline void secLogCaptureSink(int, const char* line) {
    SecLogCapture& c = secLogCapture();
    std::lock_guard<std::mutex> g(c.lock);
    c.lines.emplace_back(line);
}

inline void secLogCaptureClear() {
    SecLogCapture& c = secLogCapture();
    std::lock_guard<std::mutex> g(c.lock);
    c.lines.clear();
}

// A line holding the text was logged.
inline bool secLogCaptured(const std::string& text) {
    SecLogCapture& c = secLogCapture();
    std::lock_guard<std::mutex> g(c.lock);
    for (const auto& l : c.lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}
