// Texts the settings pages put into their HTML.
#pragma once

#include <cctype>
#include <string>

#include "httpkit.h"

// The text with HTML's special characters escaped.
inline std::string settingsHtmlText(const std::string& text) {
    std::string out(text.size() * 6 + 1, '\0');
    out.resize(RpHtmlEscape(text.c_str(), out.data(), out.size()));
    return out;
}

// A name as a URL path piece: everything but unreserved characters is
// percent-encoded, so no name can end the attribute or add a query.
inline std::string settingsUrlPiece(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}
