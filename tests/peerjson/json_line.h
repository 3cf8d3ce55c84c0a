// One JSON object on one line, built field by field, for the codec peers'
// output that the system tests read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct Json {
    std::string s;
    bool first = true;
    void key(const char* k) {
        s += first ? "" : ", ";
        first = false;
        s += '"';
        s += k;
        s += "\": ";
    }
    void num(const char* k, uint64_t v) {
        key(k);
        s += std::to_string(v);
    }
    // At most max bytes, up to a zero; control bytes escaped.
    void str(const char* k, const char* v, size_t max = SIZE_MAX) {
        key(k);
        s += '"';
        for (size_t i = 0; i < max && v[i]; i++) {
            const unsigned char c = static_cast<unsigned char>(v[i]);
            if (c == '"' || c == '\\') {
                s += '\\';
                s += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                s += esc;
            } else {
                s += static_cast<char>(c);
            }
        }
        s += '"';
    }
    static std::string hexOf(const uint8_t* v, size_t n) {
        std::string t;
        char b[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(b, sizeof b, "%02x", v[i]);
            t += b;
        }
        return t;
    }
    void hex(const char* k, const uint8_t* v, size_t n) {
        std::string t = hexOf(v, n);
        str(k, t.c_str(), t.size());
    }
    void raw(const char* k, const std::string& v) {
        key(k);
        s += v;
    }
};
